#pragma once

// Plugs the link connection code into a ServerLinkRuntime at service start: the body of
// the outbound link task of each configured server (with the registry steps of the
// running-links supervisor), the on-demand dial, the services of the accepting side
// that the connection router's link acceptor runs, and the admission desk through which
// both sides admit, run and retire their links (admitted_link.hpp).
//
// The parts read the runtime's registry, store, identity, TLS and settings as they were
// built; they hold the registry and the store, never the runtime itself, and the desk
// only weakly: the caller keeps the desk (which owns the runtime) for as long as links
// may run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "links/admission/link_admission_desk.hpp"
#include "links/connect/admitted_link.hpp"
#include "links/connect/inbound_link_acceptance.hpp"
#include "links/connect/outbound_link_task.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"

namespace kestrum {

// Takes a server that left the stored list off the network through the link desk; the
// service wiring gives the disconnect (empty actor, the peer told).
using LinkWithdrawal = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<LinkAdmissionDesk> desk, std::string host)>;

struct LinkTransportInputs {
  BlockingPool* pool = nullptr;
  // This server's console user name as it is now, which link logins carry and peers
  // check; read at every login.
  LinkConsoleName console_name;
  ProtocolLanguage language = ProtocolLanguage::English; // of the refusal texts
  std::shared_ptr<LinkSupervisorClock> clock; // null: the steady clock
  std::function<std::uint16_t()> random;      // empty: the system random source
  // Where the desk's cleanup worker runs; without one no desk is built, and
  // authenticated peers go to `admit`.
  std::optional<boost::asio::any_io_executor> executor;
  LinkAdmissionPort admit;    // used without a desk; empty: authenticated peers are dropped
  LinkInboundRunner inbound;  // the receive side of admitted links; empty: drop_link_frames
  InitialLinkSync sync;       // the initial sync of admitted links; empty: nothing is sent
  // The supervisor's withdrawal of a server, run over the desk before its reservation and
  // a session still logging in are dropped; empty (or without a desk): only those.
  LinkWithdrawal withdraw;
  // The stored link settings as they change; the accepting side reads its direct-link
  // limit here for every login. Null: the runtime's settings as they were built.
  std::shared_ptr<const LinkSettingsWatch> link_settings;
  // The TCP keepalive of the sockets this server dials to its peers, in seconds: the
  // idle time before the first probe and the time between probes (the listener's
  // setting, as the client sockets take it).
  std::uint64_t keepalive_idle_secs = 60;
  std::uint64_t keepalive_interval_secs = 10;
};

struct LinkTransport {
  std::shared_ptr<const InboundLinkServices> accepting; // null: no link is accepted
  std::shared_ptr<LinkAdmissionDesk> desk;              // null without an executor
};

// The registry steps of the supervisor pass over `registry`; `withdraw`, when given,
// runs first for a withdrawn server's host.
[[nodiscard]] std::shared_ptr<LinkRegistryAccess>
make_link_registry_access(std::shared_ptr<SharedLinkRegistry> registry,
                          std::function<boost::asio::awaitable<void>(std::string)> withdraw = {});

// The desk's retirement hooks over the runtime's inbound sink (held weakly; none
// without a sink): a retired link's users, and a server behind it, leave local state.
[[nodiscard]] LinkRetirementHooks link_retirement_hooks(const std::shared_ptr<LinkInboundSink>& sink);

// Installs the outbound runner (and the supervisor parts) and the on-demand runner in
// `runtime`; returns the accepting side's services (null for a runtime without a local
// link identity, which accepts no link) and the desk.
LinkTransport install_link_transport(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                     LinkTransportInputs inputs);

} // namespace kestrum
