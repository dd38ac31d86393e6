/*
 * Connects a ServerLinkRuntime with the services that dial, accept and retire its links.
 * install_link_transport creates the admission desk first, because both the outbound and the
 * inbound services copy the resulting admission port. It then gives the runtime its supervisor
 * parts and on-demand runner, and returns the desk and the accepting side to the caller. The
 * callbacks that need the runtime, the sink or the desk hold them weakly and fall back to a
 * neutral result once they are gone, so the wiring does not keep its own owner alive.
 */
#include "links/connect/link_transport_wiring.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "links/link_event_sinks.hpp"
#include "platform/system_random.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The desk is held weakly: it holds the runtime, which holds the supervisor's parts.
asio::awaitable<void> withdraw_through_desk(LinkWithdrawal withdraw,
                                            std::weak_ptr<LinkAdmissionDesk> desk,
                                            std::string host) {
  // The locked pointer keeps the desk alive for the whole await. All parameters are taken by value
  // so that they stay in the coroutine's frame while it is suspended.
  if (const std::shared_ptr<LinkAdmissionDesk> alive = desk.lock()) {
    co_await withdraw(alive, std::move(host));
  }
}

// The two steps of taking a server out: withdraw_server ends its links, and release_withdrawn
// clears the topology once nothing holds the server any more. Each takes the registry lock for
// itself, so the state may change between them and is read again.
class RegistryLinkAccess final : public LinkRegistryAccess {
public:
  RegistryLinkAccess(std::shared_ptr<SharedLinkRegistry> registry,
                     std::function<asio::awaitable<void>(std::string)> withdraw)
      : registry_(std::move(registry)), withdraw_(std::move(withdraw)) {}

  asio::awaitable<void> withdraw_server(std::string host) override {
    // Awaited before the lock is taken, so the registry is not locked while the coroutine is
    // suspended. `host` is passed as a copy because the lines below still need it.
    if (withdraw_) {
      co_await withdraw_(host);
    }
    // What the withdrawal could not reach: a dial still reserved, a link still logging in.
    auto guard = registry_->lock();
    // The generation is read and used under one lock, so the cancel names exactly the reservation
    // found here and not a later one for the same host.
    if (const LinkReservation* held = guard->reservation(host)) {
      guard->cancel_reservation(host, held->generation);
    }
    if (const LinkSession* session = guard->session(host)) {
      (void)guard->abort_link(host, session->generation);
    }
    co_return;
  }

  LinkedServerPresence release_withdrawn(std::string_view key) override {
    auto guard = registry_->lock();
    LinkTopology& topology = guard->topology();
    const LinkSession* session = guard->session(key);
    // A reservation or any session not yet Closed still holds the server, and the topology is left
    // alone. A session that is Closed does not count.
    if (guard->reservation(key) != nullptr ||
        (session != nullptr && session->state != LinkSessionState::Closed)) {
      return LinkedServerPresence::Linked;
    }
    // The server is still known through another link, so its entries have to stay.
    if (topology.is_behind_some_link(key)) {
      return LinkedServerPresence::ReachedViaLink;
    }
    // All three removals happen under the guard taken above, so no other holder of the lock sees a
    // server that is half removed.
    topology.remove_server(key);
    topology.forget_server_id(key);
    topology.remove_link_routes(key);
    return LinkedServerPresence::Absent;
  }

private:
  std::shared_ptr<SharedLinkRegistry> registry_;
  std::function<asio::awaitable<void>(std::string)> withdraw_;
};

LinkTlsMode tls_mode_of(const ServerLinkRuntime& runtime) {
  LinkTlsMode mode;
  // Without an acceptor the mode keeps its defaults. It is a snapshot: install_link_transport
  // reads it once and gives the same copy to both directions.
  if (const auto& acceptor = runtime.tls()) {
    mode.enabled = true;
    mode.certificates = acceptor->certificates();
  }
  return mode;
}

std::optional<LinkIdentity> link_identity_of(const ServerLinkRuntime& runtime, const std::string& console) {
  const auto& identity = runtime.identity();
  if (!identity) {
    return std::nullopt;
  }
  return LinkIdentity{identity->server_name(), identity->software(), console,
                      static_cast<std::int32_t>(identity->link_number())};
}

} // namespace

std::shared_ptr<LinkRegistryAccess>
make_link_registry_access(std::shared_ptr<SharedLinkRegistry> registry,
                          std::function<asio::awaitable<void>(std::string)> withdraw) {
  return std::make_shared<RegistryLinkAccess>(std::move(registry), std::move(withdraw));
}

LinkRetirementHooks link_retirement_hooks(const std::shared_ptr<LinkInboundSink>& sink) {
  LinkRetirementHooks hooks;
  // Without a sink both hooks stay empty.
  if (!sink) {
    return hooks;
  }
  const std::weak_ptr<LinkInboundSink> weak = sink;
  // The coroutine reads `weak` from the lambda object and not from its own frame, so the hooks
  // must stay alive until a call they started has finished.
  hooks.drop_link_users = [weak](std::uint64_t generation) -> asio::awaitable<void> {
    if (const auto alive = weak.lock()) {
      alive->drop_link_users(static_cast<std::int64_t>(generation));
    }
    co_return;
  };
  hooks.drop_offline_server = [weak](std::int32_t server, std::uint64_t generation) -> asio::awaitable<void> {
    if (const auto alive = weak.lock()) {
      alive->drop_offline_server(server, static_cast<std::int64_t>(generation));
    }
    co_return;
  };
  return hooks;
}

LinkTransport install_link_transport(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                     LinkTransportInputs inputs) {
  LinkTransport transport;
  // Without an executor no desk is made, and inputs.admit stays whatever the caller supplied.
  if (inputs.executor) {
    transport.desk = std::make_shared<LinkAdmissionDesk>(runtime, link_retirement_hooks(runtime->inbound()));
    auto admitted = std::make_shared<AdmittedLinkServices>();
    admitted->desk = transport.desk;
    admitted->executor = *inputs.executor;
    admitted->run_inbound = std::move(inputs.inbound);
    admitted->run_sync = std::move(inputs.sync);
    inputs.admit = make_link_admission_port(std::move(admitted));
  }
  // The console name is read once for this identity; the callback itself is also passed on below
  // for uses that need the current name.
  const std::optional<LinkIdentity> local =
      link_identity_of(*runtime, inputs.console_name ? inputs.console_name() : std::string());
  const std::shared_ptr<SharedLinkRegistry>& registry = runtime->shared_registry();
  const std::weak_ptr<ServerLinkRuntime> weak = runtime;
  // Gives 0 when the runtime is gone.
  auto next_generation = [weak]() -> std::uint64_t {
    const auto alive = weak.lock();
    return alive ? alive->next_generation() : 0;
  };

  auto outbound = std::make_shared<OutboundLinkServices>();
  outbound->registry = registry;
  outbound->local = local;
  outbound->console_name = inputs.console_name;
  outbound->local_build = runtime->identity() ? runtime->identity()->build() : std::string();
  outbound->passwords = runtime->passwords();
  outbound->pool = inputs.pool;
  outbound->tls = tls_mode_of(*runtime);
  // Read at each use: the backup-storage exchange may be switched on or off while links run.
  outbound->backup_exchange_enabled = [weak] {
    const auto alive = weak.lock();
    const auto exchange = alive ? alive->backup_exchange() : nullptr;
    return exchange != nullptr && exchange->is_enabled();
  };
  outbound->next_generation = next_generation;
  // Loaded at each call, so a changed limit reaches later uses. The 30000 ms apply only when the
  // runtime no longer exists.
  outbound->time_limit = [weak]() -> std::chrono::milliseconds {
    const auto alive = weak.lock();
    return std::chrono::milliseconds(alive ? alive->connect_time_limit_ms().load() : 30000);
  };
  outbound->admit = inputs.admit;
  outbound->clock = inputs.clock ? inputs.clock : steady_link_supervisor_clock();
  outbound->random = inputs.random ? inputs.random : [] { return random_u16(); };
  outbound->keepalive_idle_secs = inputs.keepalive_idle_secs;
  outbound->keepalive_interval_secs = inputs.keepalive_interval_secs;
  // Shared as const by the supervisor's builder and the on-demand runner. The fields have to be
  // complete by now; the code below only reads from `outbound`.
  std::shared_ptr<const OutboundLinkServices> shared_outbound = outbound;

  // Stays empty unless there is both a withdrawal and a desk; withdraw_server then goes straight
  // to the registry.
  std::function<asio::awaitable<void>(std::string)> withdraw;
  if (inputs.withdraw && transport.desk) {
    // A plain function and not a coroutine: it copies the callback and the weak pointer into
    // withdraw_through_desk, whose frame then no longer depends on this closure.
    withdraw = [seam = std::move(inputs.withdraw),
                desk = std::weak_ptr<LinkAdmissionDesk>(transport.desk)](std::string host) {
      return withdraw_through_desk(seam, desk, std::move(host));
    };
  }
  runtime->set_supervisor_parts(LinkSupervisorParts{
      make_link_registry_access(registry, std::move(withdraw)),
      [shared_outbound](OutboundLinkTaskInputs task) -> asio::awaitable<void> {
        return run_outbound_link_builder(shared_outbound, std::move(task));
      },
      std::make_shared<LinkTiming>(),
  });
  runtime->set_on_demand_link_runner(
      [shared_outbound](std::shared_ptr<ServerLinkRuntime> owner,
                        OnDemandLinkStart start) -> asio::awaitable<void> {
        return run_on_demand_link(shared_outbound, std::move(owner), std::move(start));
      });

  // Without an identity the server can still have its dialling parts installed, but `accepting`
  // stays empty and the caller has nothing to accept links with.
  if (!local) {
    return transport;
  }
  auto inbound = std::make_shared<InboundLinkServices>();
  inbound->registry = registry;
  inbound->local = local;
  inbound->console_name = outbound->console_name;
  inbound->peers = runtime->store();
  inbound->passwords = runtime->passwords();
  inbound->tls = outbound->tls;
  inbound->pool = inputs.pool;
  inbound->backup_exchange_enabled = outbound->backup_exchange_enabled;
  // With a settings watch the limit is read at each call and follows changes; otherwise the value
  // of this moment is kept. The outer optional is filled in both cases, the inner one is the
  // setting itself. With neither a watch nor a store the callback stays unset.
  if (inputs.link_settings) {
    inbound->max_direct_links = [watch = std::move(inputs.link_settings)] {
      return std::optional<std::optional<std::uint32_t>>(watch->get().max_direct_links);
    };
  } else if (runtime->store()) {
    inbound->max_direct_links = [limit = runtime->settings().max_direct_links] {
      return std::optional<std::optional<std::uint32_t>>(limit);
    };
  }
  // Writes the high byte first, so 0x1234 becomes 0x12, 0x34. The span must hold at least two
  // bytes; any further ones are left untouched.
  inbound->random = [](std::span<unsigned char> out) {
    const std::uint16_t value = random_u16();
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value & 0xFF);
    return true;
  };
  inbound->language = inputs.language;
  inbound->next_generation = next_generation;
  inbound->publish = [registry](LinkTopologyEvent event) {
    // The temporary guard lives to the end of the statement, so the event is published while the
    // registry is locked.
    registry->lock()->publish_link_topology_event(event);
  };
  inbound->admit = inputs.admit;
  transport.accepting = std::move(inbound);
  return transport;
}

} // namespace kestrum
