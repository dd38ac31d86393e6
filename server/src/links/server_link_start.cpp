#include "links/server_link_start.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include <openssl/rand.h>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

void report_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINKS_DEGRADED").field("error_id", error_id).emit();
}

ServerLinkStart fallback(LinkRuntimeBuilder& builder) {
  return ServerLinkStart{{}, build_fallback_link_runtime(builder)};
}

// Two random bytes read as one unsigned 16-bit value; none when the source failed.
std::optional<std::uint16_t> draw_link_u16(const LinkRandomSource& random) {
  std::array<unsigned char, 2> bytes{};
  if (!random || !random(bytes)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

} // namespace

LinkRandomSource system_link_random_source() {
  return [](std::span<unsigned char> out) {
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  };
}

std::optional<AdvertisedLinkEndpoint>
advertised_link_endpoint(std::string_view host, std::span<const std::uint16_t> listener_ports) {
  if (listener_ports.empty() || listener_ports.front() == 0) {
    return std::nullopt;
  }
  if (host.find('"') != std::string_view::npos || !encoding::is_printable_utf8(host)) {
    return std::nullopt;
  }
  return AdvertisedLinkEndpoint{std::string(host), listener_ports.front()};
}

LinkCertificateResolver make_link_certificate_resolver(std::shared_ptr<const TlsEntryStore> store) {
  return [store = std::move(store)](std::int64_t unix_time) { return store->lookup(unix_time); };
}

std::shared_ptr<LinkRuntime> build_fallback_link_runtime(LinkRuntimeBuilder& builder) {
  auto topology = builder.topology_from_evidence(LinkTopologyEvidence{});
  if (!topology) {
    throw std::logic_error("empty topology evidence is valid");
  }
  return builder.build_fallback(std::move(*topology));
}

boost::asio::awaitable<ServerLinkStart> start_server_links(ServerLinkStartInputs inputs) {
  LinkRuntimeBuilder& builder = *inputs.builder;

  auto load = [repository = inputs.repository] { return repository->load_configuration(); };
  std::optional<std::expected<LinkConfiguration, LinkedServerStoreError>> loaded;
  try {
    loaded.emplace(co_await inputs.handles.pool->run(std::move(load)));
  } catch (const std::exception&) {
    // The blocking job itself failed; handled like a failed load.
  }
  if (!loaded || !loaded->has_value()) {
    report_degraded("linked-server-settings-unavailable");
    co_return fallback(builder);
  }
  LinkConfiguration configuration = std::move(**loaded);

  const auto random = draw_link_u16(inputs.random);
  std::optional<LocalLinkIdentity> identity;
  if (random) {
    auto created = LocalLinkIdentity::create(kLinkSoftwareText, kLinkNetworkBuild,
                                             link_number_from_random(*random),
                                             inputs.server_name, "");
    if (created) {
      identity.emplace(std::move(*created));
    }
  }
  if (!identity) {
    report_degraded("local-link-identity-unavailable");
    co_return fallback(builder);
  }

  // No topology is stored: every start begins from empty evidence.
  auto topology = builder.topology_from_evidence(LinkTopologyEvidence{});
  if (!topology) {
    report_degraded("linked-server-topology-invalid");
    co_return fallback(builder);
  }

  auto endpoint = advertised_link_endpoint(inputs.server_host, inputs.listener_ports);
  if (!endpoint) {
    co_return fallback(builder);
  }

  auto inbound =
      std::make_shared<LinkInboundSink>(inputs.handles, *identity, configuration.settings);
  auto registered_sync = std::make_shared<RegisteredSyncSink>(inputs.repository, inputs.handles,
                                                              configuration.settings, *identity);
  auto command_handler = std::make_shared<LinkCommandHandler>(inputs.handles);

  std::shared_ptr<LinkTlsAcceptor> tls;
  if (inputs.tls_store) {
    tls = builder.build_tls_acceptor(make_link_certificate_resolver(inputs.tls_store));
  }
  if (!tls) {
    report_degraded("link-tls-unavailable");
  }

  auto runtime = builder.build(LinkRuntimeParts{
      .settings = std::move(configuration.settings),
      .identity = std::move(*identity),
      .topology = std::move(*topology),
      .repository = inputs.repository,
      .endpoint = std::move(*endpoint),
      .tls = std::move(tls),
      .registered_sync = std::move(registered_sync),
      .inbound = std::move(inbound),
      .command_handler = std::move(command_handler),
  });
  co_return ServerLinkStart{std::move(configuration.enabled), std::move(runtime)};
}

} // namespace kestrum
