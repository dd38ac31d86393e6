/*
 * Builds the link and guild objects of the service, starts their tasks and takes them down again,
 * with one shared ServiceLinks as the state that all the phases work on. Wiring creates queues,
 * handles and the link runtime; ends that are not yet in use, such as the receivers and the
 * outbound entries, wait in ServiceLinks until a later call moves them out. Parts that are built
 * before the objects they read get shared cells, which are filled afterwards. A null member means
 * that its part does not exist, and the later phases test for that instead of failing. The stop
 * closes the queues itself, so the tasks do not depend on the last producer going away.
 */
#include "service/service_link_wiring.hpp"

#include <limits>
#include <utility>

#include "core/saturating_count.hpp"
#include "documents/force_enter_settings.hpp"
#include "guild/guild_link_relay_task.hpp"
#include "guild/guild_service.hpp"
#include "intake/server_link_intake.hpp"
#include "linked_commands/link_command_executor.hpp"
#include "links/admission/linked_server_disconnect.hpp"
#include "links/connect/link_transport_wiring.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "links/initial_sync/initial_link_sync.hpp"
#include "links/initial_sync/registered_rows_merge.hpp"
#include "links/publish/console_publications.hpp"
#include "links/publish/guild_link_target.hpp"
#include "links/publish/link_egress.hpp"
#include "links/runtime/guild_cluster_feed.hpp"
#include "links/runtime/linked_server_offers.hpp"
#include "observability/operation_log.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "service/startup_spawners.hpp"
#include "service/tasks/guild_identity_task.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The running-links table over the link runtime's supervisor parts, still empty (the
// service start fills it, start_service_link_dials); null when the runtime supervises no
// outbound links.
std::shared_ptr<LinkSupervisorState> make_running_links(LinkRuntime& runtime,
                                                        const ServiceLinkInputs& inputs,
                                                        const OpenNapRuntimeSettings& settings) {
  std::optional<LinkSupervisorParts> parts = runtime.supervisor_parts();
  // A missing registry, link task or repository means no table at all; missing timing alone is
  // replaced by a default further down.
  if (!parts || !parts->registry || !parts->run_link || !inputs.repository) {
    return nullptr;
  }
  auto state = std::make_shared<LinkSupervisorState>();
  state->load = linked_server_load(inputs.repository);
  state->pool = inputs.pool;
  state->local_name = settings.server_fqdn;
  // Only the first endpoint is used as the local port; 0 stands for a server with no endpoints.
  state->local_port = settings.endpoints.empty() ? 0 : settings.endpoints.front().port;
  state->registry = std::move(parts->registry);
  state->timing = parts->timing ? std::move(parts->timing) : std::make_shared<LinkTiming>();
  state->run_link = std::move(parts->run_link);
  state->clock = steady_link_supervisor_clock();
  return state;
}

} // namespace

std::size_t lifecycle_queue_capacity(std::uint64_t session_limit, std::uint64_t event_concurrency,
                                     std::uint64_t endpoint_count) noexcept {
  // With 100 sessions, concurrency 4 and 2 endpoints this gives 200 + 8 + 200 = 408 places. With 0
  // sessions the first term becomes 1, so the result is 1 + 8 + 0 = 9, and the capacity is never
  // zero.
  const std::uint64_t twice = saturating_mul(session_limit, 2);
  const std::uint64_t places =
      saturating_add(saturating_add(twice == 0 ? 1 : twice,
                                    saturating_mul(event_concurrency, endpoint_count)),
                     twice);
  // The sum is 64 bits wide, so this clamp matters where size_t is narrower; a plain cast there
  // would wrap to a small capacity.
  constexpr std::uint64_t kMaxPlaces = std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(places > kMaxPlaces ? kMaxPlaces : places);
}

asio::awaitable<std::optional<ServerLinkStart>>
start_links_if_configured(std::shared_ptr<OperationLog> operation_log, ServerLinkStartInputs inputs) {
  // Tested before inputs is moved into the start-up call, and any one missing part is enough for
  // no links.
  if (!operation_log || !inputs.repository || !inputs.builder || inputs.handles.pool == nullptr) {
    co_return std::nullopt;
  }
  co_return co_await start_server_links(std::move(inputs));
}

// settings and session_services are references held across a suspension and used after it, so the
// caller must keep both alive until the awaitable has completed.
asio::awaitable<std::shared_ptr<ServiceLinks>>
wire_service_links(ServiceLinkInputs inputs, const OpenNapRuntimeSettings& settings,
                   SessionServices& session_services) {
  auto links = std::make_shared<ServiceLinks>();
  links->sessions = inputs.sessions;
  links->repository = inputs.repository;
  links->online_rate = inputs.online_rate;
  if (inputs.operation_log) {
    links->operation_events = operation_event_recorder(*inputs.operation_log);
  }

  // The link-side queues. Their producers exist from here on; a relay takes each
  // receiving end once the last step that can fail has passed.
  {
    auto [sender, receiver] = make_relay_queue<std::string>(inputs.executor);
    // The closing callback keeps its own copy of the sender, so it has to be made before the
    // sender is moved into the observer. The stop can then close the queue without reaching the
    // observer.
    links->relay_queues.push_back([sender] { sender.close(); });
    links->consent_observer = std::make_shared<QueuedLinkConsentObserver>(std::move(sender));
    links->consent_changes.emplace(std::move(receiver));
  }
  {
    auto [sender, receiver] = make_relay_queue<PointRelayEvent>(inputs.executor);
    links->relay_queues.push_back([sender] { sender.close(); });
    links->point_observer =
        std::make_shared<QueuedPointBalanceObserver>(std::move(sender), inputs.directory);
    // The receiver waits here, so events sent before the relay is spawned go to a queue that
    // already has its receiving end.
    links->point_events.emplace(std::move(receiver));
  }
  {
    auto [sender, receiver] = make_relay_queue<RegisteredAccountChange>(inputs.executor);
    links->relay_queues.push_back([sender] { sender.close(); });
    links->registered_accounts.emplace(std::move(sender));
    links->account_changes.emplace(std::move(receiver));
  }

  // The cells are passed as shared pointers and may still be empty at this point; whoever fills
  // one later does so for each holder of the same cell.
  LinkSinkHandles handles;
  handles.sessions = inputs.sessions;
  handles.directory = inputs.directory;
  handles.guild = links->guild_cell;
  handles.operation_log = inputs.operation_log;
  handles.online_rate = inputs.online_rate;
  handles.pool = inputs.pool;
  // Null when there is no directory or when it is not a NetworkUserDirectory; the offers below are
  // given the same pointer.
  handles.network_users = std::dynamic_pointer_cast<NetworkUserDirectory>(inputs.directory);
  handles.channels = links->channel_cell;
  handles.hotlist = links->hotlist_cell;
  handles.session_capacity = links->session_capacity_cell;
  handles.multi_login = links->multi_login_cell;
  handles.egress = links->egress_cell;
  handles.commands = links->command_cell;
  handles.consent_state = links->consent_cell;
  handles.shares = links->share_cell;
  handles.filename_blocks = links->filename_block_cell;
  handles.rich_text_topics = inputs.rich_text_topics;
  handles.remote_operator_notice = inputs.remote_operator_notice;
  handles.frame_payload_limit = settings.max_payload;
  handles.language = protocol_language(settings.protocol_locale);
  if (inputs.repository) {
    // Uses the point observer made above, so the queues have to exist before the handles are
    // filled.
    handles.points =
        std::make_shared<MainDatabaseLinkedPointBalanceStore>(inputs.repository->database(),
                                                              links->point_observer);
    handles.database = inputs.repository->database();
    if (inputs.repository->settings()) {
      handles.link_settings = inputs.repository->settings()->watch();
    }
  }

  ServerLinkStartInputs link_start;
  link_start.repository = inputs.repository;
  link_start.server_name = settings.server_fqdn;
  link_start.server_host = settings.server_fqdn;
  for (const ListenerEndpoint& endpoint : settings.endpoints) {
    link_start.listener_ports.push_back(endpoint.port);
  }
  // Copied rather than moved, because the egress, the offers, the transport and the guild wiring
  // below still read handles.
  link_start.handles = handles;
  link_start.tls_store = inputs.tls_store;
  link_start.builder = inputs.builder;
  std::optional<ServerLinkStart> started =
      co_await start_links_if_configured(inputs.operation_log, std::move(link_start));
  if (started && started->runtime) {
    // Only the runtime is moved out of started; its entries are still needed below.
    links->link_runtime = std::move(started->runtime);
    // A runtime of another kind gives null here. It then gets none of the objects in this block,
    // but it can still get a running-links table after it.
    if (auto server_runtime = std::dynamic_pointer_cast<ServerLinkRuntime>(links->link_runtime)) {
      links->session_ports = std::make_shared<SessionLinkPorts>(server_runtime);
      if (links->registered_accounts) {
        // Passes a copy of the sender; the original stays in links.
        links->session_ports->set_account_changes(*links->registered_accounts);
      }
      links->link_egress = std::make_shared<RuntimeLinkEgress>(server_runtime, handles.language);
      links->command_relay = std::make_shared<RuntimeLinkCommandRelay>(server_runtime);
      links->msgserv_relay = std::make_shared<RuntimeMsgServRelay>(server_runtime);
      links->console_links = std::make_shared<RuntimeConsoleIdentityLinks>(server_runtime);
      links->offers =
          std::make_shared<LinkedServerOffers>(server_runtime, handles.network_users, inputs.pool);
      links->linked_report->install(links->offers);
      install_registered_merge(*server_runtime, handles.database, inputs.pool);
      // Each step of a link login (connecting, every write and read, the TLS handshake)
      // gets the login time limit, as a client's login does.
      if (const auto millis = settings.login_timeout.whole_millis(); millis && *millis > 0) {
        // Stored only for a positive number of milliseconds; otherwise the runtime keeps the limit
        // it already has.
        server_runtime->connect_time_limit_ms().store(*millis);
      }
      LinkTransportInputs transport;
      transport.pool = inputs.pool;
      transport.console_name = inputs.console_name;
      if (!transport.console_name) {
        // The fallback captures a copy of the name, as the closure can outlive the settings
        // reference. It gives a fixed name, whereas a supplied callback is asked anew.
        transport.console_name = [name = settings.console_username] { return name; };
      }
      transport.language = protocol_language(settings.protocol_locale);
      transport.executor = inputs.executor;
      transport.link_settings = handles.link_settings;
      transport.keepalive_idle_secs = settings.tcp_keepalive.time_secs;
      transport.keepalive_interval_secs = settings.tcp_keepalive.interval_secs;
      transport.inbound = [](LinkInboundStart start) { return run_link_inbound(std::move(start)); };
      transport.sync = [](InitialLinkSyncStart start) { return run_initial_link_sync(std::move(start)); };
      // A server taken off the stored list leaves the network as an unnamed disconnect.
      transport.withdraw = [](std::shared_ptr<LinkAdmissionDesk> desk,
                              std::string host) -> asio::awaitable<void> {
        (void)co_await disconnect_linked_server(std::move(desk), std::move(host), std::string(),
                                                std::nullopt, true);
      };
      LinkTransport installed = install_link_transport(server_runtime, std::move(transport));
      links->link_desk = std::move(installed.desk);
      // The session ports are created before the desk exists, so they receive it here, once the
      // transport is installed.
      links->session_ports->set_desk(links->link_desk);
      // Without an accepting side the acceptor stays null and inbound links are refused.
      if (installed.accepting) {
        links->link_acceptor = std::make_shared<ServerLinkIntake>(std::move(installed.accepting));
      }
    }
    // Stands outside the cast above, so what counts is whether the runtime offers supervisor
    // parts, not its type.
    links->supervisor = make_running_links(*links->link_runtime, inputs, settings);
    if (links->supervisor) {
      links->link_settings_applier = make_link_settings_applier(links->supervisor);
      // The entries are kept only when there is a table to run them; otherwise they go away with
      // started.
      links->pending_dials = std::move(started->entries);
    }
  }

  GuildPeerInputs guild_peers{inputs.database, inputs.pool, inputs.operation_log, inputs.shutdown,
                              inputs.executor};
  // Receives the same cell that handles.guild refers to, which is how link parts built earlier can
  // reach the guild afterwards.
  links->guild = wire_guild_relay(settings, handles, session_services, *links->guild_cell,
                                  inputs.relay_texts, std::move(guild_peers));
  if (links->guild) {
    links->guild_intake = std::make_shared<GuildHelloIntake>(links->guild);
    // Casting a null link_runtime gives null, so a guild without links needs no test of its own
    // and simply has no link target.
    if (auto server_runtime = std::dynamic_pointer_cast<ServerLinkRuntime>(links->link_runtime)) {
      links->guild_link_target = std::make_shared<RuntimeGuildLinkTarget>(server_runtime);
    }
    // Without the main database there is no peer store to load from.
    links->guild_peer_store = inputs.database.has_value();
  }
  co_return links;
}

// Each slot is handled on its own, so a runtime that lacks one part still gets the others. The
// slots described as weak in ServiceLinks rely on links staying alive.
void install_service_link_slots(const ServiceLinks& links, SessionRuntime& runtime) {
  if (links.session_ports) {
    install_session_link_ports(runtime, links.session_ports);
  }
  if (links.link_egress && runtime.egress) {
    runtime.egress->install_link_egress(links.link_egress);
  }
  if (links.command_relay) {
    install_link_command_relay(runtime, links.command_relay);
  }
  if (links.msgserv_relay) {
    install_msgserv_relay(runtime, links.msgserv_relay);
  }
  if (links.offers && runtime.redirect_source) {
    // The hook is replaced under the mutex kept beside it; code that reads the hook must take the
    // same one.
    const std::lock_guard lock(runtime.redirect_source->mutex);
    runtime.redirect_source->hook = links.offers;
  }
}

namespace {

asio::awaitable<std::vector<MetaRedirectCandidate>> meta_candidates_of(std::weak_ptr<LinkedServerOffers> weak) {
  std::vector<MetaRedirectCandidate> candidates;
  // The lock yields an owning pointer that lives in the coroutine frame, so the offers stay alive
  // across the await below. Once they are gone the list is empty.
  const std::shared_ptr<LinkedServerOffers> offers = weak.lock();
  if (!offers) {
    co_return candidates;
  }
  for (RedirectCandidate& offered : co_await offers->redirect_candidates()) {
    // An exclusion counts only for a known server: known false with excluded true gives false,
    // known true with excluded true gives true.
    candidates.push_back(MetaRedirectCandidate{std::move(offered.address), offered.users, offered.limit,
                                               offered.port, offered.known, offered.known && offered.excluded});
  }
  co_return candidates;
}

} // namespace

MetaCandidateSource service_meta_candidates(const ServiceLinks& links) {
  if (!links.offers) {
    return {};
  }
  // The closure holds the offers weakly, so the meta port does not prolong their life. It is no
  // coroutine itself: it passes the pointer by value into one, so a running query does not depend
  // on the closure still existing.
  return [weak = std::weak_ptr<LinkedServerOffers>(links.offers)] { return meta_candidates_of(weak); };
}

asio::awaitable<void> start_service_link_dials(std::shared_ptr<ServiceLinks> links) {
  if (!links || !links->supervisor) {
    co_return;
  }
  // Taking the entries leaves an empty list behind, so a second call cannot dial the same links
  // again.
  std::vector<LinkedServerEntry> entries = std::exchange(links->pending_dials, {});
  co_await fill_running_links(links->supervisor, std::move(entries));
}

// Subscriptions and receivers are moved into the tasks, so this is meant to run once per
// ServiceLinks. links.sessions must be set, as it is dereferenced without a test.
void spawn_service_link_tasks(ServiceLinks& links, const asio::any_io_executor& executor,
                              std::size_t lifecycle_capacity,
                              WatchValue<LoginPolicy>& settings, WatchValue<bool>& shutdown,
                              bool shares_running) {
  // The cells go along as they are; the plain members, such as the backup resend callback, are
  // copied now and must be set before this call.
  spawn_link_user_lifecycle(executor, lifecycle_capacity, *links.sessions, links.guild,
                            links.link_runtime, links.online_rate,
                            LinkUserLifecycleCells{links.channel_cell, links.hotlist_cell,
                                                   links.egress_cell, links.backup_status_resend,
                                                   links.search_table_cell, links.browse_cell});
  if (links.consent_changes) {
    // Moved out and then reset, because a moved-from optional still counts as filled. After the
    // reset a second call finds nothing and the queue keeps a single reader.
    RelayReceiver<std::string> changes = std::move(*links.consent_changes);
    links.consent_changes.reset();
    spawn_link_consent_relay(executor, std::move(changes), links.link_runtime);
  }
  if (links.point_events) {
    RelayReceiver<PointRelayEvent> events = std::move(*links.point_events);
    links.point_events.reset();
    spawn_link_points_relay(executor, std::move(events), links.link_runtime, links.repository);
  }
  if (links.account_changes) {
    RelayReceiver<RegisteredAccountChange> changes = std::move(*links.account_changes);
    links.account_changes.reset();
    spawn_registered_sync_relay(executor, std::move(changes), links.link_runtime);
  }

  if (links.guild) {
    // The guild's view of the link cluster follows the links: recomputed at start and
    // after each change of the link registry or of the publications. The peers load
    // starts those tasks and reads the view once before it dials a peer.
    std::optional<GuildClusterLink> cluster;
    if (links.guild_link_target) {
      const auto server_runtime = std::dynamic_pointer_cast<ServerLinkRuntime>(links.link_runtime);
      // The target was made from the same cast during wiring, so the cast normally succeeds here
      // as well; the null trigger covers the other case.
      cluster = GuildClusterLink{
          links.guild_link_target,
          server_runtime ? link_cluster_trigger(server_runtime, links.guild->executor()) : nullptr};
    }
    // With a peer store the load task receives the cluster and starts its tasks itself, so they
    // must not be started here too. Without a store they are started directly, and without a
    // cluster either there is nothing to start.
    if (links.guild_peer_store) {
      spawn_guild_peers_load(executor, links.guild, std::move(cluster));
    } else if (cluster) {
      (void)start_guild_cluster_tasks(links.guild, cluster->target, std::move(cluster->trigger));
    }
  }

  // The guild follows the login settings (its identity, below) but not the listener
  // endpoints: its peers arrive through whichever listener they dial, routed by their
  // first frame, and nothing the guild announces names a listener, so a change of the
  // endpoints has nothing to tell it and no follower of them is spawned.
  WatchSubscription<LoginPolicy> policy = settings.subscribe(executor);
  // Each follower gets a shutdown subscription of its own, since a subscription is moved into the
  // task that waits on it.
  WatchSubscription<bool> settings_shutdown = shutdown.subscribe(executor);
  spawn_guild_identity_follower(executor, std::move(policy), links.guild,
                                std::move(settings_shutdown));
  if (shares_running) {
    WatchSubscription<ShareStorageState> storage = links.share_storage->subscribe(executor);
    WatchSubscription<bool> storage_shutdown = shutdown.subscribe(executor);
    spawn_share_storage_failure_handler(executor, std::move(storage), std::move(storage_shutdown),
                                        links.operation_events);
  }
}

void install_link_command_executor(ServiceLinks& links, std::shared_ptr<const SessionRuntime> runtime) {
  std::shared_ptr<LinkCommandLinks> link_side;
  // Without a server link runtime link_side stays null, and the executor is still made and
  // installed.
  if (auto server_runtime = std::dynamic_pointer_cast<ServerLinkRuntime>(links.link_runtime)) {
    link_side = std::make_shared<RuntimeCommandLinks>(server_runtime);
  }
  // The search desk is copied into a constant context here, so it has to be set in links
  // beforehand; a later assignment would not reach this executor.
  auto context = std::make_shared<const LinkedCommandContext>(
      LinkedCommandContext{std::move(runtime), std::move(link_side), links.search_desk});
  // Stored in links before the cell is set, because the cell holds it only weakly and something
  // has to own it.
  links.command_executor = std::make_shared<LinkedCommandExecutor>(std::move(context));
  (void)links.command_cell->set(links.command_executor);
}

// links must not be null. Being held by value, it stays alive while the stop below is awaited.
asio::awaitable<void> stop_service_links(std::shared_ptr<ServiceLinks> links,
                                         std::chrono::nanoseconds limit) {
  // Gives up the owning reference held here first; once no other owner is left, the weak command
  // cell finds no executor, so new link commands have nothing to run on.
  links->command_executor.reset();
  if (links->supervisor) {
    // Awaited while the lifecycle sink is still installed, so user events raised as the links end
    // can still be queued. Removing the sink first would lose them.
    co_await stop_running_links(links->supervisor, limit);
  }
  // Cuts the registry off from the lifecycle queue; the runtime's producer is released next, as
  // either one could keep the relay waiting.
  if (links->sessions) {
    links->sessions->set_lifecycle_sink(nullptr);
  }
  // The relays and the link cleanup worker end here, whoever still holds a producer.
  if (const auto runtime = std::dynamic_pointer_cast<ServerLinkRuntime>(links->link_runtime)) {
    runtime->release_lifecycle_producer();
  }
  links->guild_link_target.reset();
  if (links->guild) {
    // The guild's relay task to the links ends with its queue, like the relays below.
    links->guild->close_link_relay_queue();
  }
  // Closing goes through the sender copies stored at wiring, so it works even while observers or
  // session ports still hold senders of their own.
  for (const std::function<void()>& close : links->relay_queues) {
    close();
  }
  if (links->link_desk) {
    links->link_desk->cleanup_queue()->close();
  }
}

} // namespace kestrum
