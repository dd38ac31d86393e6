#pragma once

// LinkPasswordSource: where the link layer gets the two link passwords of a configured
// peer, opened on demand, one peer at a time. An outbound attempt presents `password`;
// an inbound peer with password authentication must prove `remote_password`.
//
// Both take the host as given (compared with the stored host name without ASCII letter
// case) and the port, and answer the plaintext, or none when the peer, the installation
// secret or an openable password is missing: a storage failure, a sealed value under
// another installation's secret, a value too short to hold a seal, and an empty stored
// remote password (the column's default) all read as none, and nothing is reported. The
// plaintext wipes itself when released; callers never log or keep it. Blocking (each
// call reads the database); asynchronous callers use the blocking-work pool.
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/sealing/app_secret.hpp"

namespace kestrum {

class LinkPasswordSource {
public:
  virtual ~LinkPasswordSource() = default;
  [[nodiscard]] virtual std::optional<SecretBytes> password(std::string_view host,
                                                            std::uint16_t port) const = 0;
  [[nodiscard]] virtual std::optional<SecretBytes> remote_password(std::string_view host,
                                                                   std::uint16_t port) const = 0;
};

} // namespace kestrum
