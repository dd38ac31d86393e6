#pragma once

// Plugs the link connection code into a ServerLinkRuntime at service start: the body of
// the outbound link task of each configured server (with the registry steps of the
// running-links supervisor), the on-demand dial, and the services of the accepting side
// that the connection router's link acceptor runs.
//
// The parts read the runtime's registry, store, identity, TLS and settings as they were
// built; they hold the registry and the store, never the runtime itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "links/connect/inbound_link_acceptance.hpp"
#include "links/connect/outbound_link_task.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

struct LinkTransportInputs {
  BlockingPool* pool = nullptr;
  // This server's console user name, which link logins carry and peers check.
  std::string console_name;
  ProtocolLanguage language = ProtocolLanguage::English; // of the refusal texts
  std::shared_ptr<LinkSupervisorClock> clock; // null: the steady clock
  std::function<std::uint16_t()> random;      // empty: the system random source
  LinkAdmissionPort admit;                    // empty: run_unadmitted_link
};

// The registry steps of the supervisor pass over `registry`.
[[nodiscard]] std::shared_ptr<LinkRegistryAccess>
make_link_registry_access(std::shared_ptr<SharedLinkRegistry> registry);

// Installs the outbound runner (and the supervisor parts) and the on-demand runner in
// `runtime`; returns the accepting side's services (null for a runtime without a local
// link identity, which accepts no link).
std::shared_ptr<const InboundLinkServices>
install_link_transport(const std::shared_ptr<ServerLinkRuntime>& runtime, LinkTransportInputs inputs);

} // namespace kestrum
