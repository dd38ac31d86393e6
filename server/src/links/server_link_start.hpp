#pragma once

// Link start-up: builds, once per service start, the link runtime through which the
// service talks to linked servers, and hands back the enabled linked servers whose
// outbound tasks the start then launches (link_supervisor.hpp).
//
// `start_server_links` never fails. Each failure before the sink objects are built
// falls back to a runtime that knows no servers (and an empty entry list); a missing or
// unusable link TLS only leaves links plain. Reports, one line each on standard error:
//   "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable"
//       the link configuration could not be loaded (links/store/link_configuration.hpp:
//       a stored row that breaks a rule, a password that does not open, a database
//       failure)                                            -> fallback
//   "KESTRUM_SERVER_LINKS_DEGRADED error_id=local-link-identity-unavailable"
//       the identity was refused (for example a server name with a space), or the
//       system random source failed                         -> fallback
//   "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-topology-invalid"
//       the (empty) topology evidence does not build         -> fallback
//   (no line) no listener port, or an endpoint host text with a double quote or a
//       control character, or a first port of 0            -> fallback
//   "KESTRUM_SERVER_LINKS_DEGRADED error_id=link-tls-unavailable"
//       no link certificate store, or the TLS configuration could not be built
//                                                           -> full runtime, plain links
//
// The configuration load blocks on the database, so it runs on the blocking-work pool;
// the rest runs on the caller's task without waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/link_runtime.hpp"

namespace kestrum {

// The link number is drawn from 1 to this value.
inline constexpr std::uint16_t kMaxLinkNumber = 16382;

// The link number for the random 16-bit value `v`: (v mod 16382) + 1.
[[nodiscard]] constexpr std::uint16_t link_number_from_random(std::uint16_t v) noexcept {
  return static_cast<std::uint16_t>(v % kMaxLinkNumber + 1);
}

// The system's random bytes (OpenSSL's generator, seeded by the operating system).
[[nodiscard]] LinkRandomSource system_link_random_source();

// The advertised endpoint (host text, first listener port), or none when there is no
// port, the first port is 0, or the host text holds a double quote or a character
// below U+0020 or from U+007F to U+009F (invalid UTF-8 counts as such a character).
[[nodiscard]] std::optional<AdvertisedLinkEndpoint>
advertised_link_endpoint(std::string_view host, std::span<const std::uint16_t> listener_ports);

// The resolver over `store`: each call looks the given time up in the store.
[[nodiscard]] LinkCertificateResolver
make_link_certificate_resolver(std::shared_ptr<const TlsEntryStore> store);

// The runtime over an empty topology. An empty topology that does not build is a broken
// invariant: std::logic_error("empty topology evidence is valid").
[[nodiscard]] std::shared_ptr<LinkRuntime> build_fallback_link_runtime(LinkRuntimeBuilder& builder);

// What the service start hands over. Every handle except `tls_store` is required.
struct ServerLinkStartInputs {
  std::shared_ptr<const LinkedServerRepository> repository{};
  std::string server_name{};
  std::string server_host{};
  std::vector<std::uint16_t> listener_ports{};
  LinkSinkHandles handles{}; // its `pool` also runs the configuration load
  std::shared_ptr<const TlsEntryStore> tls_store{};
  std::shared_ptr<LinkRuntimeBuilder> builder{};
  LinkRandomSource random = system_link_random_source();
};

struct ServerLinkStart {
  std::vector<LinkedServerEntry> entries{}; // empty with the fallback runtime
  std::shared_ptr<LinkRuntime> runtime{};   // never null
};

boost::asio::awaitable<ServerLinkStart> start_server_links(ServerLinkStartInputs inputs);

} // namespace kestrum
