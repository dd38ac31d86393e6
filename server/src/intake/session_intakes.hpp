#pragma once

// The real intakes behind ConnectionIntakes (connection_intakes.hpp). Plain client
// sessions run the session driver (run_session_connection) with the session services
// given to session_connection_intakes; so do the sessions of the TLS offer intake
// (tls_offer_intake.hpp), plain or upgraded, and of the encrypted-stream intake
// (encrypted_stream_intake.hpp).

#include "intake/connection_intakes.hpp"

namespace kestrum {

struct SessionServicesHandles;

// The intakes described above; plain clients get the session driver with `services`.
[[nodiscard]] ConnectionIntakes session_connection_intakes(SessionServicesHandles services);

// The same without any session service: a login is refused as Infrastructure (no live
// settings), everything else the driver does works. A listener whose context has no
// intakes uses these.
[[nodiscard]] ConnectionIntakes stand_in_connection_intakes();

} // namespace kestrum
