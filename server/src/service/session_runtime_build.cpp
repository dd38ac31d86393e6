#include "service/session_runtime_build.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/login_auth.hpp"
#include "accounts/login_consent_store.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "accounts/reserved_names.hpp"
#include "accounts/vantrel_compat_settings.hpp"
#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "channels/guild_channel_bridge.hpp"
#include "channels/logs/channel_log_writer.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/stored_channel_list.hpp"
#include "channels/timed_nick_memo.hpp"
#include "config_vars/legacy_config_variable_store.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/transfers/consent_transfer_gate.hpp"
#include "delivery/transfers/guild_transfer_bridge.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "delivery/transfers/registered_point_moves.hpp"
#include "delivery/egress/return_route_table.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/msgserv/sqlite_msgserv_store.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "dispatch/event_operation_table.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/external_address_checks.hpp"
#include "dyndns/local_ipv6.hpp"
#include "dyndns/skerrow_link.hpp"
#include "intake/data_port_probe.hpp"
#include "intake/open_nap_listener.hpp"
#include "intake/open_nap_listener_record.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "intake/served_listener_ports.hpp"
#include "intake/session_intakes.hpp"
#include "intake/trap_port_plan.hpp"
#include "linked_commands/guild_browse_forwarder.hpp"
#include "linked_commands/guild_search_contributor.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "linked_share_query/linked_share_query.hpp"
#include "links/backup/vwb_link_carrier.hpp"
#include "links/backup/vwb_link_exchange.hpp"
#include "links/catalogue_share_source.hpp"
#include "links/link_notifier.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "login/account_commands/authority_password_reset_mail.hpp"
#include "login/account_commands/login_account_commands.hpp"
#include "login/flow/login_admission.hpp"
#include "login/after_login/share_requirement.hpp"
#include "login/transfers/transfer_flood_enforcement.hpp"
#include "login/transfers/transfer_request_limiter.hpp"
#include "mail/password_reset_mail.hpp"
#include "mail/smtp_mailer.hpp"
#include "operator_commands/operator_command_operations.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "platform/system_random.hpp"
#include "points/online_rate_recorder.hpp"
#include "points/point_credit_queue.hpp"
#include "points/point_store.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_services.hpp"
#include "service/auxiliary_port_supervisor.hpp"
#include "service/console_session.hpp"
#include "service/deny_lists_at_start.hpp"
#include "service/ipv6_shaped_user_names.hpp"
#include "service/service_link_builder.hpp"
#include "service/service_link_wiring.hpp"
#include "service/service_shares.hpp"
#include "service/session_capacity_limit.hpp"
#include "service/share_temp_slot.hpp"
#include "service/shared/extended_report_rows.hpp"
#include "service/shared/server_name_check.hpp"
#include "service/side_listeners.hpp"
#include "service/skerrow_link_start.hpp"
#include "service/startup_spawners.hpp"
#include "service/tasks/backup_port_task.hpp"
#include "service/tasks/service_tasks.hpp"
#include "service_users/service_intake.hpp"
#include "session/open_nap_listener_context.hpp"
#include "session/open_nap_session.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/operator_notice.hpp"
#include "settings/runtime_settings_normalization.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "settings/side_settings.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_file_sizes.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/search/query_rate_window.hpp"
#include "tls/open_nap_tls_certificate.hpp"
#include "tls/open_nap_tls_runtime.hpp"
#include "tls/resolver_tls_entry_store.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// The greeting's score job: VwbBackupService::motd_score on the pool. A switched-off
// service has no score for anyone, and its gate takes only short locks: every login of a
// server without it is spared a pool round trip.
asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>>
backup_contribution_score(std::shared_ptr<VwbBackupService> backup, BlockingPool* pool,
                          std::string user) {
  if (!backup->is_enabled()) {
    co_return std::nullopt;
  }
  try {
    auto score = [backup = std::move(backup), user = std::move(user)] {
      return backup->motd_score(user);
    };
    const std::optional<std::int64_t> read = co_await pool->run(std::move(score));
    co_return read;
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
}

} // namespace

// The runtime record of the registered sessions: the registry, the session services of
// the listener record, the login authority over the blocking-work pool (none without a
// pool: logins then fail as the authority's steps would), the stored access rules, and
// the live cells the settings control writes.
std::expected<std::shared_ptr<const SessionRuntime>, OpenNapStartError>
build_session_runtime(const OpenNapServiceInputs& inputs, const OpenNapRuntimeSettings& settings,
                      LoginLinkSettingsCell link_settings,
                      std::shared_ptr<SessionRegistry> registry,
                      std::shared_ptr<NetworkUserDirectory> directory,
                      std::shared_ptr<StoredChannelList> channel_list,
                      const OpenNapService& service, const ServiceShares& shares,
                      std::shared_ptr<LoginConsentStore> consent_store,
                      const DetectedExternalAddress& detected_external) {
  auto runtime = std::make_shared<SessionRuntime>();
  runtime->data_port_probe = service.data_port_probes();
  runtime->max_payload = settings.max_payload;
  runtime->language = protocol_language(settings.protocol_locale);
  runtime->server_name = settings.server_fqdn;
  runtime->own_name = settings.server_fqdn;
  runtime->ghost_probe_timeout_ms = settings.server_liveness_probe.reply_timeout_ms;
  runtime->registry = std::move(registry);
  runtime->services = std::shared_ptr<const SessionServices>(service.listener_record(),
                                                             &service.listener_record()->services);
  if (service.unregistered_notice()) {
    runtime->unregistered_notice = *service.unregistered_notice();
  }
  if (const std::optional<OperationLog>& log = service.operation_log()) {
    *runtime = std::move(*runtime).with_operation_log(std::make_shared<const OperationLog>(*log));
    runtime->operation_events = operation_event_recorder(*log);
  }
  if (inputs.pool != nullptr) {
    LoginAuthorityOptions authority_options;
    authority_options.operation_log = service.operation_log();
    // Password reissues are mailed through the relay of the stored SMTP settings.
    authority_options.mailer = std::make_shared<const CurlSmtpMailer>();
    // A tarnid token logs in while the stored compatibility settings switch it on.
    authority_options.tarnid_verifier = std::make_shared<const SettingsTarnidVerifier>(inputs.database);
    auto authority = LoginAuthority::create(*inputs.pool, inputs.database,
                                            password_work_permits(system_processor_count()),
                                            std::move(authority_options));
    if (!authority) {
      return std::unexpected(OpenNapStartError{OpenNapStartError::Kind::InvalidRuntimeConfiguration, {}});
    }
    auto shared = std::make_shared<const LoginAuthority>(std::move(*authority));
    runtime->access_rules = stored_login_access_rules(
        shared, inputs.database, [hosts = runtime->access_rule_hosts](std::int64_t rule) {
          return hosts->lookup(rule);
        });
    // A login that ends early puts its address in the window the credential check
    // consults, while the reconnect cooldown is on.
    runtime->record_minute_client_address =
        [window = shared->address_window()](const IpAddress& address, bool enabled) {
          if (enabled) {
            window->insert(address);
          }
        };
    runtime->login_authority = std::move(shared);
  }
  runtime->started_at = std::chrono::steady_clock::now();
  runtime->started_at_unix = unix_now().value_or(0);
  runtime->process_control = inputs.process_control;
  runtime->settings_database = inputs.database;

  const LiveSettingsCells& cells = service.settings_control()->cells();
  runtime->level_names = cells.role_display_names;
  runtime->console_username = cells.console_username;
  runtime->connection_limits = cells.connection_limits;
  runtime->chat_flood = cells.chat_flood;
  runtime->transfer_request_limit = cells.transfer_request_limit;
  runtime->runtime_limits = cells.runtime_limits;
  runtime->share_limits = cells.share_limits;
  runtime->key_cells = cells.keys;
  runtime->channel_rtf_enabled = cells.channel_rtf_enabled;
  runtime->prepend_channel_hash = cells.prepend_channel_hash;
  runtime->show_operators = cells.show_operators;
  runtime->allow_register = cells.allow_register;
  // Bans the server makes or links impose tell the operators while "Notify server bans"
  // is on: the administration's switch itself, so a saved change holds at once.
  if (const auto& notices = service.operator_notice_settings()) {
    runtime->linked_ban_notice = notices->flag_cell();
  }
  *runtime = std::move(*runtime).with_point_store(service.point_store());
  runtime->point_credits = service.point_credits();
  // Offline messages live in the main database.
  *runtime = std::move(*runtime).with_msgserv_store(
      std::make_shared<SqliteMsgServStore>(inputs.database));
  runtime->password_minimum_length = cells.password_minimum_length;
  runtime->force_enter = cells.force_enter;
  // The reserved names follow the live level names, login bot name and block-list switch.
  ReservedNameCheck reserved{std::nullopt, cells.role_display_names, cells.login_message_sender};
  if (service.user_id_blacklist()) {
    reserved = ReservedNameCheck::with_block_list(std::move(reserved), *service.user_id_blacklist(),
                                                  cells.user_id_blacklist_enabled);
  }
  runtime->reserved_names = std::make_shared<const ReservedNameCheck>(std::move(reserved));
  if (service.password_deny_list()) {
    runtime->password_deny_list =
        std::make_shared<const PasswordDenyList>(*service.password_deny_list());
  }
  runtime->login_link_settings = std::move(link_settings);
  runtime->user_directory = std::move(directory);
  // The live channels: joins, parts and text run against the registry, and a session's
  // end takes it out of its channels (the login hands the registry to its cleanup).
  if (channel_list) {
    runtime->channel_registry = channel_list->registry();
    runtime->channel_memberships = runtime->channel_registry;
    // The classic configuration variables of message 810, over the stores that hold them.
    if (inputs.pool != nullptr && channel_list->policy_control()) {
      runtime->config_variables = std::make_shared<LegacyConfigVariableStore>(
          inputs.database, channel_list->policy_control(), *inputs.pool, service.settings_control(),
          service.link_settings());
    }
    runtime->channel_list = std::move(channel_list);
  }
  // Answers to relayed browses find their way back for five minutes.
  auto return_routes = std::make_shared<ReturnRouteTable>();
  return_routes->install_lifetime(kPendingReturnRouteLifetime);
  runtime->egress = std::make_shared<UserEgress>(runtime->registry, runtime->user_directory,
                                                 runtime->max_payload, std::move(return_routes));
  runtime->egress->share_console_cells(cells.console_username, cells.console_speed);
  runtime->session_departure =
      departure_forgetting_return_routes(runtime->channel_registry, *runtime->egress);
  // Sign-on and sign-off notices to hotlist watchers, for local and linked users alike.
  runtime->hotlist = std::make_shared<EgressHotlistContext>(*runtime->egress);
  // The transfer relays: the force-enter membership gate and the flood limit; the other
  // ports wait for their services.
  runtime->transfer_limiter = std::make_shared<TransferRequestLimiter>(cells.transfer_request_limit);
  auto transfer = std::make_shared<TransferContext>();
  transfer->force_enter = cells.force_enter;
  transfer->flood = runtime->transfer_limiter;
  transfer->enforcement = std::make_shared<DownloadFloodEnforcement>();
  transfer->operation_events = runtime->operation_events;
  transfer->activity = service.activity_history();
  transfer->channels = runtime->channel_registry;
  transfer->consent = std::make_shared<ConsentTransferGate>(consent_store, cells.consent);
  if (inputs.pool != nullptr && service.point_store()) {
    transfer->points = std::make_shared<PointTransferGate>(service.point_store(), *inputs.pool);
  }
  // Users here reach guild users' transfers, browses and queue reports through the guild.
  transfer->guild = service.links()->guild;
  // A queue-limit notice carries the file's size in the reporter's share.
  if (shares.services && shares.services->runtime.pool != nullptr) {
    transfer->file_sizes = std::make_shared<CatalogueFileSizes>(shares.services->runtime.storage,
                                                                *shares.services->runtime.pool);
  }
  runtime->transfer = std::move(transfer);
  runtime->invitation_memo = std::make_shared<TimedNickMemo>();
  runtime->guild = service.links()->guild;
  install_service_link_slots(*service.links(), *runtime);
  runtime->shares = shares.services;
  runtime->share_storage_failed = shares.failure.has_value();
  runtime->query_rate = std::make_shared<QueryRateWindow>();
  runtime->activity = service.activity_history();
  if (service.vwb_backup() && inputs.pool != nullptr) {
    runtime->contribution_score = [backup = service.vwb_backup(),
                                   pool = inputs.pool](std::string user) {
      return backup_contribution_score(backup, pool, std::move(user));
    };
  }
  if (runtime->shares && runtime->shares->runtime.pool != nullptr) {
    runtime->local_share_figures = [shares = runtime->shares]() -> asio::awaitable<LocalShareFigures> {
      const auto read = co_await read_share_totals(shares->runtime.storage, *shares->runtime.pool);
      co_return read.value_or(LocalShareFigures{});
    };
    runtime->blocked_share_counts =
        [shares = runtime->shares]() -> asio::awaitable<std::map<SessionId, std::uint64_t>> {
      auto counts = [storage = shares->runtime.storage] { return storage.blocked_counts(); };
      try {
        auto read = co_await shares->runtime.pool->run(std::move(counts));
        co_return read ? std::move(*read) : std::map<SessionId, std::uint64_t>{};
      } catch (const std::exception&) {
        co_return std::map<SessionId, std::uint64_t>{}; // the pool is shutting down
      }
    };
  }
  if (runtime->shares) {
    // Searches and browses reach the linked servers through the link search desk; without
    // server links the one contributor reaches nobody, so every search stays local.
    LinkedShareQueryParts linked;
    linked.registry = runtime->registry;
    linked.language = runtime->language;
    linked.max_payload = runtime->max_payload;
    linked.limits = [limits = runtime->runtime_limits] {
      const RuntimeLimits read = limits.read();
      return ForwardedSearchLimits{.default_results = read.default_results,
                                   .remote_results = read.remote_search_limit,
                                   .remote_search = read.remote_search_enabled};
    };
    linked.spawn = [handle = runtime->shares->runtime](
                       std::string_view name,
                       std::function<asio::awaitable<void>(asio::any_io_executor)> task) {
      return spawn_share_task(handle, name, std::move(task));
    };
    if (auto server_links = std::dynamic_pointer_cast<ServerLinkRuntime>(service.links()->link_runtime)) {
      LinkSearchDeskParts desk;
      desk.links = std::make_shared<RuntimeSearchLinks>(server_links);
      desk.table = linked.table;
      desk.contributor_index = 0;
      desk.egress = runtime->egress;
      desk.spawn = linked.spawn;
      auto search_desk = std::make_shared<LinkSearchDesk>(std::move(desk));
      linked.contributors.push_back(search_desk);
      linked.browses = search_desk;
      service.links()->search_desk = std::move(search_desk);
    } else {
      linked.contributors.push_back(std::make_shared<NoLinkContributor>());
    }
    // Guild peers that agreed on search answer the searches too; a browse of a guild
    // user goes to its peer.
    if (service.links()->guild) {
      linked.contributors.push_back(std::make_shared<GuildSearchContributor>(
          service.links()->guild, linked.table, runtime->max_payload));
      GuildBrowseForwarderParts browse;
      browse.links = std::move(linked.browses);
      browse.guild = service.links()->guild;
      browse.registry = runtime->registry;
      browse.spawn = linked.spawn;
      browse.max_payload = runtime->max_payload;
      browse.browse_limit = [limits = runtime->runtime_limits] {
        const std::optional<std::uint32_t> limit = limits.read().remote_browse_limit;
        return limit ? std::max<std::uint32_t>(*limit, 1) : std::numeric_limits<std::uint32_t>::max();
      };
      linked.browses = std::make_shared<GuildBrowseForwarder>(std::move(browse));
    }
    (void)service.links()->search_table_cell->set(linked.table);
    if (linked.browses) {
      (void)service.links()->browse_cell->set(linked.browses);
    }
    runtime->share_interceptor = std::make_shared<LinkedShareQuery>(std::move(linked));
  }
  runtime->filename_blocklist = shares.filename_blocklist;
  runtime->guild_lookups = runtime->guild;

  runtime->session_limit = std::make_shared<std::atomic<std::uint64_t>>(settings.max_sessions);
  runtime->ignore_limit = settings.max_ignore_list_entries;
  runtime->hotlist_limit = settings.max_hotlist_entries;
  runtime->settings_control = service.settings_control();
  runtime->allow_two_byte_username = make_flag_cell<bool>(settings.allow_two_byte_username);
  runtime->multi_login_enabled = make_flag_cell<bool>(settings.side.multi_login);
  runtime->detected_external_ipv4 = detected_external.reported_address;
  runtime->local_to_global = make_flag_cell<std::uint64_t>(local_to_global_word(settings));
  // The '>' channel commands run the events they stand for through the executor.
  runtime->follow_ups = std::make_shared<const OperationTableFollowUpExecutor>();
  // A private message to a service pseudo-user is a command the service intake runs.
  runtime->service_messages = std::make_shared<const ServiceIntake>();
  if (runtime->login_authority) {
    runtime->password_reset_mail =
        std::make_shared<const AuthorityPasswordResetMail>(runtime->login_authority);
  }
  // Password change, registration and the ghost command of logged-in users.
  runtime->account_commands = std::make_shared<LoginServiceAccountCommands>();
  // Whois, kill and the server-wide bans of operators.
  runtime->user_commands = std::make_shared<OperatorCommandOperations>(runtime->link_command_relay);
  // The flood limit demotes through the same set-level command, as the console user.
  runtime->set_user_level_command = &set_user_level_as_console;
  // The points settings' share requirement, over the catalogue's totals. Without a
  // catalogue (its storage failed at the start) no totals can be read, so nobody is
  // refused on them.
  if (runtime->shares) {
    runtime->share_requirement =
        std::make_shared<const PointShareRequirementCheck>(catalogue_share_totals(*runtime));
  }
  // Consent as the settings control keeps it live; the pseudo-user is the login notice's
  // sender.
  *runtime = std::move(*runtime).with_login_consent(
      LoginConsentParts{cells.consent, std::move(consent_store)});
  // The name the greeting announces: the display name when one is set, else the server
  // name. A name the greeting frames cannot carry ends the start.
  if (auto announced = install_announced_name(
          *runtime, settings.display_name.empty() ? settings.server_fqdn : settings.display_name);
      !announced) {
    return std::unexpected(announced.error());
  }
  // The server name stays the start's (the name linked peers know this server by); a
  // saved display name is announced from the next request on (announced_server_name.hpp).
  runtime->announced_name = std::make_shared<const AnnouncedServerName>(
      runtime->server_name, cells.display_name, runtime->max_payload);
  return std::shared_ptr<const SessionRuntime>(std::move(runtime));
}

} // namespace kestrum
