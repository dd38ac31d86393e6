#pragma once

// The link and guild side of the OpenNap service start, and its end at shutdown.
//
// wire_service_links runs after the session services are assembled and before the
// listener record takes them, in this order:
//   1. the three link-side queues and their producers: the LinkConsentObserver, the
//      PointBalanceObserver (over the user directory; without one every balance is held
//      here) and the registered-account sender;
//   2. the server links (start_links_if_configured). A link runtime exists only when the
//      operation log started and the service start has supplied the repository, the
//      runtime builder and the blocking pool; without one nothing is logged,
//      ServiceLinks::link_runtime stays null, no link acceptor exists (the listeners end
//      every link opener at once) and the three queues get no relay. A runtime of its own kind
//      (links/runtime/) gets the link connection code
//      (links/connect/link_transport_wiring.hpp): its outbound link task,
//      its on-demand dial, the admission desk through which both sides run their links
//      (ServiceLinks::link_desk), the link acceptor the listeners hand inbound links to
//      (ServiceLinks::link_acceptor), and the login time limit as the time limit of each
//      link login step. When the link runtime supervises outbound links, the running-links table is made (empty, the entries the
//      link start-up returned kept in ServiceLinks::pending_dials) and a supervisor pass
//      becomes the link settings applier (run on every change of the link settings);
//      A link runtime of its own kind (links/runtime/) also gets the session-side ports
//      (SessionLinkPorts), which install_service_link_slots puts in the session runtime's
//      link slots once that runtime is built, the link egress (links/publish/
//      link_egress.hpp), which it installs in the user egress's slot, the link command
//      relay (links/publish/link_command_relay.hpp), and the linked server offers
//      (links/runtime/linked_server_offers.hpp): the extended report's linked servers
//      (installed in `linked_report` here), the redirect source of logins (put in by
//      install_service_link_slots) and the meta port's candidates (service_meta_candidates);
//   3. the guild: wire_guild_relay (without text 209, one
//      "KESTRUM_GUILD_DEGRADED error_id=relay-messages" line and no guild), then the
//      guild's intake for connections that open with a 9000 hello
//      (ServiceLinks::guild_intake, intake/guild_hello_intake.hpp); with the main
//      database its peers load runs at step 6.
// start_service_link_dials runs once the service start has installed what a link's
// sync reads (the channel registry, the share source) and before spawn_service_link_tasks:
// the running-links table is filled with the pending entries (fill_running_links), so
// the outbound links dial from then on. (A link that dialled earlier could finish its
// login before the start has installed the channel registry, and its sync would fail.)
// spawn_service_link_tasks runs after the last start step that can fail and before the
// listeners are bound:
//   3b. with a guild and a server link runtime, the guild's cluster feed
//      (links/runtime/guild_cluster_feed.hpp);
//   4. the lifecycle relay over a queue of lifecycle_queue_capacity places, installed in
//      the session registry as its lifecycle sink (and given to the link runtime);
//   5. the consent, points and registered-sync relays: started with a link runtime,
//      their queues closed otherwise (a producer's first send sees the closed queue);
//   6. the guild's peers load (guild/guild_peers_load.hpp) when the main database holds
//      its peers: with a link runtime it first starts the guild's link relay and cluster
//      refresh over the link side's GuildLinkRelayTarget and reads the cluster view once,
//      so no peer is dialled before the view is known; without the peer store the two
//      tasks start alone (start_guild_cluster_tasks);
//   7. the guild identity follower (service/tasks/guild_identity_task.hpp) and, when the
//      share storage started (`shares_running`), the share storage failure handler over
//      the share storage state; a service without shares reported its failure at start
//      and watches nothing.
// stop_service_links is the outbound-links step of the shutdown: the running links stop
// (every outbound task within the given limit in all, then aborted; accepted links end on
// the runtime's stop watch, which the shutdown set before), then it takes the lifecycle
// sink out of the registry and the link runtime's producer end with it, so that the
// lifecycle relay ends once it has taken what is queued, lets go of the guild's link
// target and closes the guild's link relay queue (queued guild events are dropped from
// then on, and the guild's relay task ends), and closes the three relay
// queues and the link cleanup queue (their tasks end). The guild's connectors and peer sessions, the settings watch and the share
// storage failure handler end when the service's shutdown signal turns true.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/set_once_weak.hpp"
#include "async/watch_value.hpp"
#include "delivery/egress/user_egress.hpp"
#include "intake/connection_intakes.hpp"
#include "intake/guild_hello_intake.hpp"
#include "intake/meta_port.hpp"
#include "links/link_command_port.hpp"
#include "links/link_consent_observer.hpp"
#include "links/link_runtime.hpp"
#include "links/link_supervisor.hpp"
#include "links/linked_report_source.hpp"
#include "links/publish/link_command_relay.hpp"
#include "links/publish/link_user_lifecycle.hpp"
#include "links/publish/session_link_ports.hpp"
#include "links/queued_point_balance_observer.hpp"
#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"
#include "links/server_link_start.hpp"
#include "observability/operation_event_kind.hpp"
#include "service/guild_relay_wiring.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

class ConsoleIdentityLinks;
class LinkSearchDesk;
class GuildShareQueryProvider;
class GuildTransferProvider;
class RuntimeGuildLinkTarget;

class LinkAdmissionDesk;
class LinkBrowseForwarder;
class LinkedServerOffers;
class OnlineRateRecorder;
class PendingSearchTable;
class OperationLog;
class SessionRegistry;
class UserDirectory;
struct LoginPolicy;
struct OpenNapRuntimeSettings;
struct SessionRuntime;
struct SessionServices;

// The places of the lifecycle queue: max(2 x sessions, 1) + concurrency x endpoints +
// 2 x sessions, every step saturating.
[[nodiscard]] std::size_t lifecycle_queue_capacity(std::uint64_t session_limit,
                                                   std::uint64_t event_concurrency,
                                                   std::uint64_t endpoint_count) noexcept;

// The link start-up: start_server_links with `inputs`. None (nothing logged) without
// an operation log (its start failed: the server then takes and dials no links), or
// while the repository, the runtime builder or the blocking pool (which reads the stored
// links) is missing.
[[nodiscard]] boost::asio::awaitable<std::optional<ServerLinkStart>>
start_links_if_configured(std::shared_ptr<OperationLog> operation_log, ServerLinkStartInputs inputs);

// What the service keeps of its link and guild side. Shared by every copy of the
// service; the handles inside are thread-safe, the plain members fixed after the start.
struct ServiceLinks {
  // Filled by the service start once it has built them (after this wiring): what the
  // link inbound sink reads of the channels, the hotlist watchers, the session limit, the
  // multi-login switch and the delivery service (return routes).
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channel_cell =
      std::make_shared<SetOnceWeak<ChannelRegistry>>();
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell =
      std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<SetOnceWeak<const std::atomic<std::uint64_t>>> session_capacity_cell =
      std::make_shared<SetOnceWeak<const std::atomic<std::uint64_t>>>();
  std::shared_ptr<SetOnceWeak<const std::atomic<bool>>> multi_login_cell =
      std::make_shared<SetOnceWeak<const std::atomic<bool>>>();
  std::shared_ptr<SetOnceWeak<UserEgress>> egress_cell = std::make_shared<SetOnceWeak<UserEgress>>();
  // The searches that links and guild peers answer too, for the logout's clean-up.
  std::shared_ptr<SetOnceWeak<PendingSearchTable>> search_table_cell =
      std::make_shared<SetOnceWeak<PendingSearchTable>>();
  // Starts the backup port task for a terminal; set by the service start once the backup
  // service exists (before the lifecycle relay starts).
  BackupStatusResend backup_status_resend;
  // The linked command executor the command handler runs commands through, and the
  // executor itself (held here until the link step of the shutdown).
  std::shared_ptr<SetOnceWeak<LinkCommandExecutor>> command_cell =
      std::make_shared<SetOnceWeak<LinkCommandExecutor>>();
  std::shared_ptr<LinkCommandExecutor> command_executor;
  // Searches and browses across links (linked_commands/link_search_desk.hpp), made with
  // the session runtime's share query interceptor; null without shares or server links.
  std::shared_ptr<LinkSearchDesk> search_desk;
  // The consent state the registered sync sink reads, and the reader it refers to (held
  // here, as nothing else owns it).
  std::shared_ptr<SetOnceWeak<const LoginConsentStateReader>> consent_cell =
      std::make_shared<SetOnceWeak<const LoginConsentStateReader>>();
  std::shared_ptr<const LoginConsentStateReader> consent_reader;
  // What the initial sync snapshot reads of the shares (the source held here, as nothing
  // else owns it) and the filename block rules (the session runtime holds the list).
  std::shared_ptr<SetOnceWeak<const LinkShareSource>> share_cell =
      std::make_shared<SetOnceWeak<const LinkShareSource>>();
  std::shared_ptr<const LinkShareSource> share_source;
  std::shared_ptr<SetOnceWeak<const FilenameBlockList>> filename_block_cell =
      std::make_shared<SetOnceWeak<const FilenameBlockList>>();
  // Set once: a weak reference to the guild service, for the link parts built before it.
  std::shared_ptr<SetOnceWeak<GuildService>> guild_cell =
      std::make_shared<SetOnceWeak<GuildService>>();

  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<LinkRuntime> link_runtime;                // null: no server links
  // Owns the runtime for the links' admission, run and retirement; the link seams hold
  // it weakly. Null without a runtime of the links/runtime kind.
  std::shared_ptr<LinkAdmissionDesk> link_desk;
  // The linked servers as logins (redirects), the meta port and the extended report read
  // them; null without a runtime of the links/runtime kind.
  std::shared_ptr<LinkedServerOffers> offers;
  std::shared_ptr<SessionLinkPorts> session_ports;          // null: the slots stay empty
  // What user delivery reaches remote users through; UserEgress holds it weakly, so it
  // lives here. Null without a runtime of the links/runtime kind.
  std::shared_ptr<LinkEgress> link_egress;
  // The session runtime's link command relay, held weakly there; null likewise.
  std::shared_ptr<RuntimeLinkCommandRelay> command_relay;
  // The offline messages' relay, held weakly there; null likewise.
  std::shared_ptr<RuntimeMsgServRelay> msgserv_relay;
  // What a change of the console identity tells the links (the console settings page);
  // null likewise.
  std::shared_ptr<ConsoleIdentityLinks> console_links;
  std::shared_ptr<LinkAcceptor> link_acceptor;              // null: inbound links refused
  std::shared_ptr<const LinkedServerRepository> repository; // null: none supplied
  std::shared_ptr<LinkSupervisorState> supervisor;          // null: no running-links table
  LinkSettingsApplier link_settings_applier;                // empty without the table
  std::shared_ptr<GuildService> guild;                      // null: no guild
  // The share index as guild peers reach it; the guild holds it weakly.
  std::shared_ptr<GuildShareQueryProvider> guild_share_answers;
  // The transfer bridge the guild holds weakly (it serves peers' transfer messages).
  std::shared_ptr<GuildTransferProvider> guild_transfers;
  // The classic links as the guild reaches them (held weakly there); null without a
  // guild or a link runtime of the links/runtime kind. Let go at the stop.
  std::shared_ptr<RuntimeGuildLinkTarget> guild_link_target;
  std::shared_ptr<GuildPeerIntake> guild_intake;            // null: 9000 is a plain client
  bool guild_peer_store = false; // the main database holds the guild's peers: they load

  std::shared_ptr<LinkConsentObserver> consent_observer;
  std::shared_ptr<PointBalanceObserver> point_observer;
  std::shared_ptr<OnlineRateRecorder> online_rate; // null: rates are not recorded
  OperationEventRecorder operation_events;         // empty: no operation log
  std::optional<RelaySender<RegisteredAccountChange>> registered_accounts;
  std::shared_ptr<WatchValue<ShareStorageState>> share_storage =
      std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  // What the extended report reads of the links: the source the link start installs (the
  // slot stays empty without a link runtime); the figures each server reports come from
  // the network user directory (extended_report_rows.hpp).
  std::shared_ptr<LinkedReportSlot> linked_report = std::make_shared<LinkedReportSlot>();

  // Closes each of the three relay queues (stop_service_links).
  std::vector<std::function<void()>> relay_queues;
  // The receiving ends, until spawn_service_link_tasks hands them to their relays.
  std::optional<RelayReceiver<std::string>> consent_changes;
  std::optional<RelayReceiver<PointRelayEvent>> point_events;
  std::optional<RelayReceiver<RegisteredAccountChange>> account_changes;
  // The browse forwarder of the linked share queries, for the logout's clean-up; set by
  // the service start when it makes one.
  std::shared_ptr<SetOnceWeak<LinkBrowseForwarder>> browse_cell =
      std::make_shared<SetOnceWeak<LinkBrowseForwarder>>();

  // The outbound links to start, until start_service_link_dials starts them.
  std::vector<LinkedServerEntry> pending_dials;
};

struct ServiceLinkInputs {
  boost::asio::any_io_executor executor;
  std::shared_ptr<SessionRegistry> sessions;
  // The user directory of users behind links; null: none (the registry alone).
  std::shared_ptr<UserDirectory> directory;
  BlockingPool* pool = nullptr; // runs the link snapshot load; outlives the service
  std::shared_ptr<OperationLog> operation_log; // null: no server links
  // The store of the configured peers (the service start's own); it also gives the link
  // objects their account lookup for linked point balances. Null: no server links.
  std::shared_ptr<const LinkedServerRepository> repository;
  // Supplied by the link runtime work; null until it exists.
  std::shared_ptr<LinkRuntimeBuilder> builder;
  std::shared_ptr<const TlsEntryStore> tls_store;
  RelayTextLookup relay_texts;
  // The service's shutdown signal, which ends the guild's connectors.
  std::shared_ptr<WatchValue<bool>> shutdown;
  // The main database: the guild peer store. None: the guild loads no peers.
  std::optional<Database> database;
  // Whether channel topics may hold rich text (the live setting); null: no.
  std::shared_ptr<const std::atomic<bool>> rich_text_topics;
  // Whether a linked Moderator or higher who joins a channel with operator rights is
  // announced to its operators, as a local one is (showOperators, live); null: no.
  std::shared_ptr<const std::atomic<bool>> remote_operator_notice;
  // Where the links report their users' arrivals and departures; null: not recorded.
  std::shared_ptr<OnlineRateRecorder> online_rate;
  // The console user name as the operator has it now; read at every link login.
  std::function<std::string()> console_name;
};

// Steps 1 to 3 above; the guild goes into `session_services`. Never fails.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<ServiceLinks>>
wire_service_links(ServiceLinkInputs inputs, const OpenNapRuntimeSettings& settings,
                   SessionServices& session_services);

// Puts the link runtime's session ports in the runtime's link slots (the hooks, the link
// queries, the ping relay, the server link control and the wallop forwarder) and the
// linked servers in its redirect source; nothing without them.
void install_service_link_slots(const ServiceLinks& links, SessionRuntime& runtime);

// The meta port's linked servers (the redirect candidates); empty without links.
[[nodiscard]] MetaCandidateSource service_meta_candidates(const ServiceLinks& links);

// Starts the outbound links wired above (see start_service_link_dials above); nothing
// without a running-links table.
[[nodiscard]] boost::asio::awaitable<void> start_service_link_dials(std::shared_ptr<ServiceLinks> links);

// Steps 4 to 6 above. `settings` is the settings control's login policy watch, `shutdown`
// the service's shutdown signal.
void spawn_service_link_tasks(ServiceLinks& links, const boost::asio::any_io_executor& executor,
                              std::size_t lifecycle_capacity,
                              WatchValue<LoginPolicy>& settings, WatchValue<bool>& shutdown,
                              bool shares_running);

// The linked command executor over the session runtime and the link runtime, put in the
// command handler's cell: from here on the links' commands run.
void install_link_command_executor(ServiceLinks& links, std::shared_ptr<const SessionRuntime> runtime);

// The outbound-links step of the shutdown (see above).
[[nodiscard]] boost::asio::awaitable<void> stop_service_links(std::shared_ptr<ServiceLinks> links,
                                                              std::chrono::nanoseconds limit);

} // namespace kestrum
