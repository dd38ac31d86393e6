#pragma once

// The intake of a connection that opened with the raw encrypted-stream hello: it runs
// the server handshake (vqs1_handshake.hpp) within the login timeout, racing the stop
// watch (a pending stop wins), and then serves the client session over the encrypted
// stream with the same session services as a plain session.
//
// Close reasons of its own: Shutdown (stopped during the handshake), LoginTimeout (the
// handshake did not end within the login timeout; nothing is logged), Rejected(Framing)
// (the handshake failed: one "KESTRUM_VQS1_HANDSHAKE_FAILED ip=<peer ip> error=<word>"
// line). After a handshake both traffic counters grow by 53 (the prefix and client
// hello read, the server hello written); the session's login must complete by the
// deadline the handshake ran under. Otherwise the session's own close reason.

#include <memory>

#include "intake/connection_intakes.hpp"

namespace kestrum {

struct SessionServicesHandles;

[[nodiscard]] std::shared_ptr<EncryptedStreamIntake>
make_encrypted_stream_intake(const SessionServicesHandles& services);

} // namespace kestrum
