// The start's stages from the listener record to the start result: the record the
// sessions read, the channels, the sessions' runtime record, the link tasks, the
// listeners, the auxiliary ports and the address tasks (open_nap_service_builder.hpp).

#include "service/open_nap_service_builder.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "accounts/login_consent_store.hpp"
#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "channels/guild_channel_bridge.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/stored_channel_list.hpp"
#include "delivery/transfers/guild_transfer_bridge.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "delivery/msgserv/sqlite_msgserv_store.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/external_address_checks.hpp"
#include "dyndns/local_ipv6.hpp"
#include "dyndns/skerrow_link.hpp"
#include "intake/data_port_probe.hpp"
#include "intake/open_nap_listener_record.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "intake/served_listener_ports.hpp"
#include "intake/session_intakes.hpp"
#include "intake/trap_port_plan.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "login/refusals/unregistered_login_wallop.hpp"
#include "points/point_credit_queue.hpp"
#include "points/point_store.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/auxiliary_port_supervisor.hpp"
#include "service/console_session.hpp"
#include "service/service_link_wiring.hpp"
#include "service/session_capacity_limit.hpp"
#include "service/session_runtime_build.hpp"
#include "service/shared/extended_report_rows.hpp"
#include "service/shared/server_name_check.hpp"
#include "service/side_listeners.hpp"
#include "service/skerrow_link_start.hpp"
#include "service/startup_spawners.hpp"
#include "service/tasks/service_tasks.hpp"
#include "session/open_nap_session.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/operator_notice.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_services.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a listener that leaves the plan is given to end before it is cancelled.
constexpr std::chrono::milliseconds kListenerStopTimeout = 5s;

// Channel-line credits waiting for the credit task: a few seconds of lines at the rates
// one server carries, about 2 MiB at most.
constexpr std::size_t kPointCreditQueue = 65536;

// A message-of-the-day request (621) within this long of the login is consumed without an
// answer: the greeting has just sent it.
constexpr std::chrono::seconds kPostLoginMotdDelay{30};

// How long a start that failed gives the share writer to finish its queue.
constexpr std::chrono::milliseconds kFailedStartShareDrain{5000};


// The external address detection over the provider link's transport and origins, so the
// offline switch holds for it too. No link: no detection.
ExternalAddressProbe external_probe_of(const std::shared_ptr<SkerrowLink>& link,
                                       std::shared_ptr<DetectedExternalAddress> detected,
                                       std::shared_ptr<LocalIpv6> local) {
  if (!link) {
    return {};
  }
  return make_external_address_probe(std::shared_ptr<const SkerrowTransport>(link, &link->transport()),
                                     link->origins(), std::move(detected), std::move(local));
}

} // namespace

asio::awaitable<void> OpenNapServiceBuilder::end_share_writer() {
  std::shared_ptr<ShareCatalogue> catalogue = service_.share_catalogue_;
  if (catalogue) {
    (void)co_await join_share_writer(std::move(catalogue), kFailedStartShareDrain);
  }
}

// The listener context: the receive buffer and the decoder's bound hold one whole frame
// of the largest payload with its header. Plain clients reach the session driver with the
// live settings, the stored login consent and the pool (a handle that does not own it:
// the pool outlives the service); the record joins the context with the session services.
OpenNapServiceBuilder::Stage OpenNapServiceBuilder::build_listener_record() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  auto context = OpenNapListenerContext::create(max_payload_, frame_capacity_, frame_capacity_,
                                                runtime_settings.login_timeout);
  if (!context) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  context_.emplace(std::move(*context));
  context_->session_outbox_limit = outbox_limit_;
  context_->database = inputs_.database;
  context_->activity = service_.activity_history_;
  context_->raw_hello_enabled = std::make_shared<std::atomic<bool>>(runtime_settings.side.open_nap_tls);
  // A settings change that switches TLS off closes the raw-hello route for new connections.
  service_.settings_control_->attach_tls_switch(context_->raw_hello_enabled);
  context_->open_nap_tls = service_.open_nap_tls_;
  // The stored login consent; the driver reads it for its consent notice with the live
  // consent settings.
  consent_store_ = std::make_shared<LoginConsentStore>(
      inputs_.database,
      service_.links_ ? std::shared_ptr<ConsentObserver>(service_.links_->consent_observer) : nullptr);
  if (service_.links_) {
    service_.links_->consent_reader = std::make_shared<const LoginConsentStateReader>(
        [store = consent_store_, consent = service_.settings_control_->cells().consent](
            std::string_view user) {
          return login_consent_state_now(*store, consent.read()->settings, user);
        });
    (void)service_.links_->consent_cell->set(service_.links_->consent_reader);
  }
  SessionServicesHandles handles;
  handles.settings_control = service_.settings_control_;
  handles.vwb_backup = service_.vwb_backup_;
  handles.proof_reply_timeout_secs = runtime_settings.xkp_hash_proof.reply_timeout_secs;
  // The greeting carries the message of the day; the request for it that many clients
  // send as they log in is not answered a second time while this much has passed.
  handles.post_login_event_delay = kPostLoginMotdDelay;
  // The largest payload an extension client is sent in one frame (settings answers,
  // compressed containers): the general limit, or the family client's once it accepted
  // 9203; and the size from which the frame writer compresses.
  handles.xkp_defaults.payload_limits = {runtime_settings.client_payload_limits.default_max_payload,
                                         runtime_settings.client_payload_limits.kestrum_client_max_payload};
  handles.xkp_defaults.compress_min_bytes = runtime_settings.xkp_compression.min_bytes;
  // Sessions record through the session runtime's operation recorder, which is built by
  // install_session_runtime; it is put in place before the first client can connect.
  operation_recorder_ = std::make_shared<OperationEventRecorder>();
  handles.operation_events = [operation_recorder = operation_recorder_](OperationEventKind kind) {
    return !*operation_recorder || (*operation_recorder)(std::move(kind));
  };
  handles.consent_state = [store = consent_store_, consent = service_.settings_control_->cells().consent](
                              std::string_view user,
                              std::int64_t now) -> std::expected<std::uint8_t, std::string> {
    auto status = load_login_consent_state(*store, consent.read()->settings, user, now);
    if (!status) {
      return std::unexpected(error_text(status.error()));
    }
    return static_cast<std::uint8_t>(*status);
  };
  if (inputs_.pool != nullptr) {
    handles.pool = std::shared_ptr<BlockingPool>(std::shared_ptr<void>(), inputs_.pool);
  }
  context_->intakes =
      std::make_shared<const ConnectionIntakes>(session_connection_intakes(std::move(handles)));
  auto record = OpenNapListenerRecord::create(*context_, std::move(*session_services_),
                                              runtime_settings.login_timeout);
  if (!record) {
    return std::unexpected(start_failure(OpenNapStartError::Kind::InvalidRuntimeConfiguration));
  }
  service_.listener_record_ = std::make_shared<const OpenNapListenerRecord>(std::move(*record));
  return {};
}

// The operator-notice switch, and the channel list: the stored policy and registered
// channels, installed into a new live registry before the first client can log in. A
// failed load ends the start. Then the data-port probes.
OpenNapServiceBuilder::Stage OpenNapServiceBuilder::load_channels() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  service_.operator_notice_settings_ = load_operator_notice_settings(inputs_.database);
  if (inputs_.pool != nullptr) {
    auto channels = std::make_shared<ChannelRegistry>(
        max_payload_, protocol_language(runtime_settings.protocol_locale));
    channels->install_channel_log(service_.channel_log_);
    channels->install_user_directory(user_directory_);
    if (service_.links_ && service_.links_->guild) {
      channels->install_guild(std::weak_ptr<GuildChannelPeers>(service_.links_->guild));
    }
    auto created = StoredChannelList::create(inputs_.database, std::move(channels), *inputs_.pool);
    if (!created) {
      return std::unexpected(settings_failure(error_text(created.error())));
    }
    channel_list_ = std::move(*created);
    if (service_.links_ && service_.links_->guild) {
      // Channels are shared with the guild peers through the same registry; a guild
      // member's line is held to the channel settings in force when it arrives.
      auto rules = [control = channel_list_->policy_control(),
                    rich_text = service_.settings_control_->cells().channel_rtf_enabled] {
        return RelayedLineRules{.byte_limit = control->max_channel_public_bytes(),
                                .rich_text = rich_text->load(std::memory_order_relaxed)};
      };
      (void)service_.links_->guild->install_channel_services(std::make_shared<GuildChannelBridge>(
          channel_list_->registry(), user_directory_, std::move(rules)));
    }
    if (service_.links_) {
      (void)service_.links_->channel_cell->set(channel_list_->registry());
    }
    // The console user can join channels like any logged-in user, under each name it
    // takes; without its index entry it cannot, and the start goes on.
    service_.console_session_->install_activation(
        [channels = std::weak_ptr<ChannelRegistry>(channel_list_->registry())](
            const SessionHandle& handle) {
          const auto live = channels.lock();
          return live && live->activate_session_index(handle);
        });
    // A rename ends the old registration as a logout would: out of its channels first,
    // their members told, the channels left recorded with the ending entry.
    service_.console_session_->install_departure(
        [channels = std::weak_ptr<ChannelRegistry>(channel_list_->registry()),
         sessions = std::weak_ptr<SessionRegistry>(registry_)](const SessionHandle& handle) {
          const auto live = channels.lock();
          if (!live) {
            return;
          }
          std::optional<SessionDepartureResult> departure = live->take_session_out(handle);
          if (!departure) {
            return;
          }
          if (const auto registry = sessions.lock()) {
            registry->set_departed_channels(handle, std::move(departure->channel_names));
          }
          if (departure->deliver_notices) {
            departure->deliver_notices();
          }
        });
  }
  if (inputs_.data_port_prober) {
    service_.data_port_probes_ =
        DataPortProbeTracker::create(registry_, inputs_.data_port_prober, executor_);
  }
  return {};
}

// Refused unregistered logins are recorded and noticed only when everything they need is
// there; decided once, before the first client. Points: one store over the main database,
// whose observer hands balance changes to the server links, and the channel-line credits.
void OpenNapServiceBuilder::prepare_notices_and_points() {
  if (service_.operation_log_) {
    UnregisteredNoticeInputs notice_inputs{inputs_.database,
                                           operation_log_probe(*service_.operation_log_), registry_,
                                           protocol_language(runtime_settings().protocol_locale),
                                           max_payload_};
    auto ready = check_unregistered_notice_readiness(notice_inputs);
    if (ready) {
      service_.unregistered_notice_ = std::make_shared<const UnregisteredNoticeHandle>(
          UnregisteredNoticeHandle{*service_.operation_log_, notice_inputs.operation_log});
    } else {
      service_.unregistered_notice_ = std::unexpected(ready.error());
    }
  }
  service_.point_store_ = std::make_shared<const DatabasePointStore>(
      inputs_.database, service_.links_ ? service_.links_->point_observer : nullptr);
  if (inputs_.pool != nullptr) {
    service_.point_credits_ =
        start_point_credit_queue(service_.point_store_, kPointCreditQueue, executor_, *inputs_.pool);
  }
}

// The record every session event reads, installed in the service, then handed to what
// was built before it: the offline-message count, the link side's cells and command
// executor, the guild's share answers, transfers and offline messages, the sessions'
// operation recorder and the settings control's listener limits.
asio::awaitable<OpenNapServiceBuilder::Stage> OpenNapServiceBuilder::install_session_runtime() {
  // The detected external address starts empty; logins read it.
  detected_external_ = std::make_shared<DetectedExternalAddress>();
  auto session_runtime = build_session_runtime(inputs_, runtime_settings(), *login_links_, registry_,
                                               user_directory_, std::move(channel_list_), service_,
                                               shares_, std::move(consent_store_),
                                               *detected_external_);
  if (!session_runtime) {
    co_return std::unexpected(session_runtime.error());
  }
  service_.install_session_runtime(std::move(*session_runtime));
  const std::shared_ptr<const SessionRuntime>& live = service_.session_runtime();
  // Logins skip the read of unread offline messages while the store holds none; it counts
  // them once, here, before a client or a linked server can leave one.
  if (const auto store = std::dynamic_pointer_cast<SqliteMsgServStore>(live->msgserv_store);
      store && inputs_.pool != nullptr) {
    auto count = [store] { return store->count_unread().has_value(); };
    (void)co_await inputs_.pool->run(std::move(count));
  }
  if (service_.links_) {
    ServiceLinks& links = *service_.links_;
    (void)links.hotlist_cell->set(live->hotlist);
    (void)links.session_capacity_cell->set(live->session_limit);
    (void)links.multi_login_cell->set(live->multi_login_enabled);
    (void)links.egress_cell->set(live->egress);
    install_link_command_executor(links, live);
    // Guild peers' searches and browses are answered from the share index; their
    // searches also reach the linked servers.
    if (links.guild && live->shares) {
      auto answers = std::make_shared<GuildShareAnswers>(live, links.search_desk);
      (void)links.guild->install_share_query_provider(answers);
      links.guild_share_answers = std::move(answers);
    }
    // Guild users' private messages to users who are nowhere become offline messages;
    // their transfer requests and answers go to the transfer bridge.
    if (links.guild) {
      auto transfers = std::make_shared<GuildTransferBridge>(transfer_relay_of(*live));
      (void)links.guild->install_transfer_provider(transfers);
      links.guild_transfers = std::move(transfers);
      (void)links.guild->install_offline_messages(MsgServDrop{
          live->msgserv_store, live->key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>(),
          live->msgserv_relay, inputs_.pool});
    }
  }
  *operation_recorder_ = live->operation_events;
  // The connection limit and the login deadline follow every settings change.
  service_.settings_control_->attach_listener_limits(ListenerLimitHandles{
      std::make_shared<SessionCapacityLimit>(*permits_, live->session_limit),
      context_->login_timeout_ms});
  service_.settings_control_->attach_multi_login(live->multi_login_enabled);
  service_.settings_control_->attach_local_to_global(live->local_to_global);
  co_return Stage{};
}

// Nothing from here on can fail the start: the outbound links dial, and the link and
// guild tasks start here, before the first client can log in; then the password-reissue
// expiry and the service's periodic tasks.
asio::awaitable<void> OpenNapServiceBuilder::start_link_tasks() {
  co_await start_service_link_dials(service_.links_);
  spawn_service_link_tasks(*service_.links_, executor_,
                           lifecycle_queue_capacity(session_limit_, event_concurrency_,
                                                    runtime_settings().endpoints.size()),
                           *service_.settings_control_->cells().login_policy,
                           *service_.shutdown_signal_, service_.share_catalogue_ != nullptr);
  if (inputs_.pool == nullptr) {
    co_return;
  }
  spawn_password_reissue_expiry(executor_, *inputs_.pool, inputs_.database,
                                service_.shutdown_signal_->subscribe(executor_));
  spawn_service_tasks(executor_, ServiceTaskHandles{
      service_.session_runtime(), inputs_.database, inputs_.pool, service_.share_catalogue_,
      service_.settings_control_->cells().announcement,
      service_.settings_control_->cells().stats_push_secs, service_.links_->link_runtime,
      service_.shutdown_signal_, service_.links_->share_storage});
}

// The listener runtime, and one listener task per served endpoint; the listener settings
// move them later through the same service.
asio::awaitable<void> OpenNapServiceBuilder::start_listeners() {
  const OpenNapRuntimeSettings& runtime_settings = this->runtime_settings();
  OpenNapListenerRuntime listener_runtime{std::move(*context_),
                                          *permits_,
                                          session_limit_,
                                          service_.task_count_,
                                          runtime_settings.tcp_keepalive.time_secs,
                                          runtime_settings.tcp_keepalive.interval_secs,
                                          service_.session_runtime(),
                                          ListenerRetryPolicy{},
                                          runtime_settings.login_timeout,
                                          event_concurrency_,
                                          service_.links_->link_acceptor,
                                          service_.links_->guild_intake,
                                          LoopBalancer::create(inputs_.loops.empty()
                                                                   ? 1
                                                                   : inputs_.loops.size())};
  endpoints_ = served_listener_ports(runtime_settings.endpoints, runtime_settings.side.listen_ipv6);
  service_.listeners_ = std::make_shared<OpenNapListenerService>(
      executor_, ListenerTaskContext{std::move(listener_runtime), executor_, inputs_.loops},
      kListenerStopTimeout);
  ListenerPlan plan = check_trap_ports(runtime_settings);
  co_await service_.listeners_->start(std::move(plan), runtime_settings.endpoints);
}

// The side listeners follow the settings from now on: the supervisor owns them.
void OpenNapServiceBuilder::start_auxiliary_ports() {
  const std::shared_ptr<const SessionRuntime>& live = service_.session_runtime();
  std::shared_ptr<const MetaPortLoadSource> meta_load =
      service_meta_port_load(live->registry, live->session_limit, service_.link_settings_->watch());
  ExtendedReportSource report_base;
  report_base.count = live->session_limit;
  report_base.console_name = service_.settings_control_->cells().console_username;
  report_base.registry = live->registry;
  report_base.catalogue = service_.share_catalogue_;
  report_base.pool = inputs_.pool;
  report_base.linked = service_.links_->linked_report;
  report_base.link_figures = [directory = std::weak_ptr<const NetworkUserDirectory>(user_directory_)]()
      -> std::shared_ptr<const ExtendedReportTable> {
    const std::shared_ptr<const NetworkUserDirectory> present = directory.lock();
    return present ? extended_report_figures(*present) : nullptr;
  };
  auto settings_watch = std::make_shared<WatchValue<OpenNapSettings>>(*settings_);
  service_.settings_control_->attach_settings_watch(settings_watch);
  AuxiliaryPortSupervisorInputs supervisor{
      service_.aux_stop_, std::move(settings_watch), service_.link_settings_->watch(),
      service_auxiliary_port_starters(executor_, std::move(report_base), std::move(meta_load),
                                      inputs_.pool, service_meta_candidates(*service_.links_),
                                      live->server_name),
      service_.link_notifier_};
  service_.aux_supervisor_->task = spawn_task(executor_, "auxiliary-ports",
                                              run_auxiliary_port_supervisor(std::move(supervisor)));
}

// The host's global IPv6 address, as the listeners serve it: asked once now (the first
// answer writes no line); the server-name check and the address tasks read it. Then the
// dynamic DNS link and the external address check.
asio::awaitable<void> OpenNapServiceBuilder::start_address_tasks() {
  service_.local_ipv6_ = LocalIpv6::create();
  service_.server_name_check_ = std::make_shared<ServerNameCheckService>();
  if (inputs_.pool != nullptr) {
    std::vector<IpAddress> served_addresses;
    served_addresses.reserve(endpoints_.size());
    for (const ListenerEndpoint& endpoint : endpoints_) {
      served_addresses.push_back(endpoint.address);
    }
    auto select = [local = service_.local_ipv6_, served = std::move(served_addresses)] {
      (void)select_local_ipv6_address(*local, served);
      return true;
    };
    (void)co_await inputs_.pool->run(std::move(select));
  }
  service_.skerrow_link_ = start_skerrow_link({inputs_.database, executor_, inputs_.pool,
                                               detected_external_, service_.local_ipv6_,
                                               service_.shutdown_signal_});
  if (inputs_.pool != nullptr) {
    spawn_external_address_check(
        executor_,
        {.database = inputs_.database,
         .sources = {inputs_.pool, service_.local_ipv6_, detected_external_, {}},
         .check = service_.server_name_check_,
         .probe = external_probe_of(service_.skerrow_link_, detected_external_, service_.local_ipv6_),
         .events = service_.session_runtime()->operation_events},
        *service_.shutdown_signal_);
  }
}

// Last: the console session can act through the finished service (its pongs) from now
// on. The record refers back to the session; the shutdown releases it.
OpenNapServiceStart OpenNapServiceBuilder::finish() {
  service_.console_session_->give_runtime(service_.session_runtime());
  std::shared_ptr<BackupStorageService> backup_storage = service_.vwb_backup_;
  std::shared_ptr<WatchValue<bool>> aux_stop = service_.aux_stop_;
  std::shared_ptr<LinkNotifier> link_notifier = service_.link_notifier_;
  return OpenNapServiceStart{std::move(service_),
                             std::move(aux_stop),
                             std::move(link_notifier),
                             std::move(detected_external_),
                             std::move(tls_certificate_),
                             std::move(backup_storage)};
}

} // namespace kestrum
