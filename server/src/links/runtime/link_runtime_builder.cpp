#include "links/runtime/link_runtime_builder.hpp"

#include <utility>

#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace {

std::shared_ptr<ServerLinkRuntime> share(ServerLinkRuntimeParts parts) {
  auto runtime = std::make_shared<ServerLinkRuntime>(std::move(parts));
  runtime->install_self_handle(runtime);
  return runtime;
}

} // namespace

std::shared_ptr<LinkTlsAcceptor> ServerLinkRuntimeBuilder::build_tls_acceptor(LinkCertificateResolver resolver) {
  if (!resolver) {
    return nullptr;
  }
  return std::make_shared<LinkTlsAcceptor>(std::move(resolver));
}

std::shared_ptr<LinkRuntime> ServerLinkRuntimeBuilder::build(LinkRuntimeParts parts) {
  ServerLinkRuntimeParts runtime;
  runtime.executor = base_.executor;
  runtime.pool = base_.pool;
  runtime.registry = LinkRegistryConfig{static_cast<std::int32_t>(parts.identity.link_number()),
                                        base_.link_frame_limit, base_.notices};
  runtime.topology = std::move(parts.topology);
  runtime.identity = std::move(parts.identity);
  runtime.settings = std::move(parts.settings);
  runtime.store = parts.repository;
  runtime.passwords = std::move(parts.repository);
  runtime.endpoint = std::move(parts.endpoint);
  runtime.tls = std::move(parts.tls);
  runtime.registered_sync = std::move(parts.registered_sync);
  runtime.inbound = std::move(parts.inbound);
  runtime.command_handler = std::move(parts.command_handler);
  return share(std::move(runtime));
}

std::shared_ptr<LinkRuntime> ServerLinkRuntimeBuilder::build_fallback(LinkTopology topology) {
  ServerLinkRuntimeParts runtime;
  runtime.executor = base_.executor;
  runtime.pool = base_.pool;
  runtime.registry = LinkRegistryConfig{0, base_.link_frame_limit, base_.notices};
  runtime.topology = std::move(topology);
  return share(std::move(runtime));
}

} // namespace kestrum
