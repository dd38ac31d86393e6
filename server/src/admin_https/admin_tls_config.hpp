#pragma once

// The TLS server configuration of the administration listener: TLS 1.2 and 1.3, no
// client certificates, ALPN "http/1.1" only, and the certificate chosen per handshake
// by the server name the client sent (SNI), among the installed entries:
//   1. the first unexpired entry whose host equals the server name, ASCII case ignored;
//   2. else (or without a server name) the first unexpired entry named `primary`
//      exactly;
//   3. else the first unexpired entry;
//   4. else none, and the handshake fails.
// "Unexpired" is read from the system clock at each handshake, so a certificate that
// runs out while installed stops being served without a rebuild.
//
// The entries are immutable once the configuration is built; any handshake task may
// use it at any time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_certificate_inspection.hpp"

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace kestrum {

struct AdminSniEntry {
  std::string host;
  AdminCertifiedKey certified;
  std::int64_t not_after = 0;
};

// The entry a handshake is served (rules above), or none.
[[nodiscard]] const AdminSniEntry* resolve_admin_sni_entry(std::span<const AdminSniEntry> entries,
                                                          std::string_view primary,
                                                          std::optional<std::string_view> server_name,
                                                          std::int64_t now) noexcept;

// The configuration over `entries`; none when OpenSSL cannot build it.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context>
make_admin_tls_context(std::vector<AdminSniEntry> entries, std::string primary);

} // namespace kestrum
