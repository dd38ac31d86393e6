/*
 * Builds the live cells from a settings record and later copies newer records into them while the
 * server runs. The control owns one set of cells plus a group of slots, which the attach methods
 * fill with handles of other components; push writes to both. Pushes run one at a time under a
 * mutex and are measured against a revision mark that only goes up, so a record older than the
 * mark is dropped.
 */
#include "settings/open_nap_settings_control.hpp"

#include <limits>
#include <utility>

#include "persistence/settings/open_nap_settings_error.hpp"

namespace kestrum {
namespace {

[[nodiscard]] std::shared_ptr<UserLevelNames> level_names_of(const RoleDisplayNames& names) {
  return UserLevelNames::from_names(names.labels);
}

// Lists one port per endpoint, in order and with duplicates kept, whether or not UPnP is enabled.
UpnpLiveSettings upnp_live_settings(const OpenNapRuntimeSettings& s) {
  UpnpLiveSettings upnp{s.upnp_enabled, {}};
  for (const ListenerEndpoint& endpoint : s.endpoints) {
    upnp.ports.push_back(endpoint.port);
  }
  return upnp;
}

} // namespace

// Makes the same two checks as push before any cell is built, so a refused record yields an error
// and no partial set. The login policy carries settings.revision, which push later compares with
// its own.
std::expected<LiveSettingsCells, OpenNapSettingsError>
new_live_settings_cells(const OpenNapSettings& settings) {
  const OpenNapRuntimeSettings& s = settings.runtime;
  if (!check_live_server_fqdn(s.server_fqdn)) {
    return invalid_settings();
  }
  auto policy = derive_runtime_limits(s, settings.revision);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  // The initialisers are matched by position, so their order must follow the members of
  // LiveSettingsCells. Several neighbours are flag cells of like type, and swapping two of them
  // could go unnoticed by the compiler.
  LiveSettingsCells cells{
      std::make_shared<WatchValue<LoginPolicy>>(std::move(*policy)),
      make_flag_cell(s.show_operators),
      LockedCell<std::string>(s.console_username),
      make_flag_cell(s.console_speed),
      LockedCell<std::string>(s.force_invite_command),
      LockedCell<TransferRequestLimit>(transfer_request_limit_from_settings(s)),
      LockedCell<ShareLimits>(share_limits_from_settings(s)),
      make_flag_cell(s.channel_rtf_enabled),
      make_flag_cell(s.prepend_channel_hash),
      LockedCell<KeywordAutojoin>(keyword_autojoin_from_settings(s)),
      LockedCell<ForceEnterSettings>(s.force_enter),
      LockedCell<AnnouncementSettings>(announcement_from_settings(s)),
      level_names_of(s.role_display_names),
      std::make_shared<SharedText>(s.login_message_sender),
      LockedCell<ChatFloodSettings>(chat_flood_from_settings(s)),
      new_connection_limits(s.max_connections_per_ip, s.new_logins_per_minute,
                            s.reconnect_cooldown_enabled),
      LockedCell<RuntimeLimits>(runtime_limits_from_settings(s)),
      make_flag_cell(live_password_minimum_length(s)),
      make_flag_cell(s.user_id_blacklist_enabled),
      make_flag_cell(s.allow_register),
      std::make_shared<WatchValue<std::uint64_t>>(s.stats_push_secs),
      std::make_shared<WatchValue<UpnpLiveSettings>>(upnp_live_settings(s)),
      LiveConsentCell(live_consent_from_settings(s)),
      SettingsKeyCells(s),
  };
  // Not among the initialisers above, so it is filled separately before the set is handed out.
  cells.display_name.store(s.display_name);
  return cells;
}

// The loaded revision becomes the first mark. With 12 loaded, a push of 11 is skipped, while 12
// and 13 are applied.
OpenNapSettingsControl::OpenNapSettingsControl(Database database, LiveSettingsCells cells,
                                               std::uint64_t loaded_revision)
    : database_(std::move(database)), cells_(std::move(cells)), revision_mark_(loaded_revision) {}

// Like the other attach methods, this passes on a handle and no current value. push skips an empty
// slot, so a component attached after a push gets its setting from the next one.
void OpenNapSettingsControl::attach_channel_log(FlagCell<bool> enabled) {
  channel_log_.attach(std::move(enabled));
}
void OpenNapSettingsControl::attach_console_rename(std::shared_ptr<ConsoleRenameSink> sink) {
  console_rename_.attach(std::move(sink));
}
void OpenNapSettingsControl::attach_multi_login(FlagCell<bool> enabled) {
  multi_login_.attach(std::move(enabled));
}
void OpenNapSettingsControl::attach_tls_certificate(std::shared_ptr<TlsCertificateHolder> holder) {
  tls_certificate_.attach(std::move(holder));
}
void OpenNapSettingsControl::attach_tls_switch(FlagCell<bool> enabled) {
  tls_switch_.attach(std::move(enabled));
}
void OpenNapSettingsControl::attach_backup_storage(std::shared_ptr<BackupStorageService> service) {
  backup_storage_.attach(std::move(service));
}
void OpenNapSettingsControl::attach_local_to_global(FlagCell<std::uint64_t> word) {
  local_to_global_.attach(std::move(word));
}
void OpenNapSettingsControl::attach_channel_log_retention(FlagCell<std::uint32_t> days) {
  channel_log_retention_.attach(std::move(days));
}
void OpenNapSettingsControl::attach_listener_limits(ListenerLimitHandles handles) {
  listener_limits_.attach(std::move(handles));
}
void OpenNapSettingsControl::attach_share_runtime(std::shared_ptr<ShareRuntimeSettingsSink> sink) {
  share_runtime_.attach(std::move(sink));
}
void OpenNapSettingsControl::attach_settings_watch(
    std::shared_ptr<WatchValue<OpenNapSettings>> watch) {
  settings_watch_.attach(std::move(watch));
}
// May return null: push tests the handle from this same slot before using it.
std::shared_ptr<BackupStorageService> OpenNapSettingsControl::backup_storage() const {
  return backup_storage_.get();
}
std::shared_ptr<TlsCertificateHolder> OpenNapSettingsControl::tls_certificate() const {
  return tls_certificate_.get();
}

// Raises the mark without ever lowering it. A failed exchange reloads `current`, and the loop
// tests again: if the mark is 5 and this call wants 7 while another sets 8, the exchange fails,
// `current` becomes 8 and the mark stays at 8. A spurious failure of the weak exchange is simply
// retried.
void OpenNapSettingsControl::raise_revision_mark(std::uint64_t revision) noexcept {
  std::uint64_t current = revision_mark_.load(std::memory_order_acquire);
  while (current < revision &&
         !revision_mark_.compare_exchange_weak(current, revision, std::memory_order_acq_rel)) {
  }
}

// Both checks that can fail run before the lock and before the first store, so a refused record
// changes no cell. A record older than the mark also returns success, which means success does not
// prove that the values were stored.
std::expected<void, OpenNapSettingsError>
OpenNapSettingsControl::push(const OpenNapSettings& settings, std::uint64_t revision,
                             bool raise_mark) {
  const OpenNapRuntimeSettings& s = settings.runtime;
  if (!check_live_server_fqdn(s.server_fqdn)) {
    return invalid_settings();
  }
  auto policy = derive_runtime_limits(s, revision);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  // Held to the end, so two pushes cannot interleave and leave cells from different records.
  // Readers do not take this lock and can see some cells updated before others. The test below
  // lets an equal revision through, so the same record can be pushed again.
  std::lock_guard lock(push_mutex_);
  // An older apply never overwrites what a newer one has pushed.
  if (revision < revision_mark()) {
    return {};
  }

  // 1. The login policy, only when newer than the one published.
  if (revision > cells_.login_policy->get().revision) {
    // With policy revision 7 published, a repeated push of 7 keeps that policy but still stores
    // the other cells; 8 replaces it.
    cells_.login_policy->set(std::move(*policy));
  }
  // 2 to 6.
  cells_.show_operators->store(s.show_operators);
  // store_if reports whether it stored, and the predicate stores only a different name, so the
  // result doubles as the rename flag.
  const bool console_renamed = cells_.console_username.store_if(
      s.console_username,
      [](const std::string& old, const std::string& next) { return old != next; });
  // exchange returns the value it replaced, so storing and detecting a change are one step. Both
  // cells are updated before the sink is looked up, and therefore also when none is attached.
  const bool console_speed_changed =
      cells_.console_speed->exchange(s.console_speed) != s.console_speed;
  // A rename registers the new name with the new speed already.
  if (auto sink = console_rename_.get(); sink && console_renamed) {
    sink->console_renamed(s.console_username, s.console_speed);
  } else if (sink && console_speed_changed) {
    sink->console_speed_changed(s.console_speed);
  }
  cells_.force_invite_command.store(s.force_invite_command);
  // The cells of the settings keys that have one of their own.
  cells_.keys.store(s);
  (void)cells_.stats_push_secs->set_if_changed(s.stats_push_secs);
  if (cells_.upnp) {
    (void)cells_.upnp->set_if_changed(upnp_live_settings(s));
  }
  // 7 to 10.
  cells_.transfer_request_limit.store(transfer_request_limit_from_settings(s));
  cells_.share_limits.store(share_limits_from_settings(s));
  cells_.channel_rtf_enabled->store(s.channel_rtf_enabled);
  cells_.prepend_channel_hash->store(s.prepend_channel_hash);
  cells_.keyword_autojoin.store(keyword_autojoin_from_settings(s));
  // 11 to 15: the slots.
  if (auto cell = multi_login_.get()) {
    cell->store(s.side.multi_login);
  }
  if (auto holder = tls_certificate_.get()) {
    holder->set_enabled(s.side.open_nap_tls);
  }
  // The same TLS setting goes to two separate slots, and either can be attached without the other.
  if (auto cell = tls_switch_.get()) {
    cell->store(s.side.open_nap_tls);
  }
  if (auto service = backup_storage_.get()) {
    service->open_registry(s.side.vwb_backup);
  }
  if (auto cell = local_to_global_.get()) {
    cell->store(local_to_global_word(s));
  }
  if (auto cell = channel_log_.get()) {
    cell->store(s.channel_log_enabled);
  }
  if (auto cell = channel_log_retention_.get()) {
    cell->store(s.channel_log_retention_days);
  }
  // 16.
  cells_.password_minimum_length->store(live_password_minimum_length(s));
  cells_.user_id_blacklist_enabled->store(s.user_id_blacklist_enabled);
  cells_.allow_register->store(s.allow_register);
  // 17: the listener's limits, then the share runtime under its slot's lock.
  const ListenerLimitHandles limits = listener_limits_.get();
  // The handles are tested one by one, since a listener may have supplied only some of them.
  if (limits.session_limiter) {
    limits.session_limiter->set_limit(s.max_sessions);
  }
  // A zero timeout is not stored and the cell keeps its earlier value. When whole_millis has no
  // value to give, the largest 64-bit number is stored instead.
  if (limits.login_timeout_millis && !s.login_timeout.is_zero()) {
    limits.login_timeout_millis->store(
        s.login_timeout.whole_millis().value_or(std::numeric_limits<std::uint64_t>::max()));
  }
  {
    // Other slots are read with get() and the handle is used afterwards; here the slot's lock
    // stays held during the callback, so code that needs this lock waits until the sink has
    // finished.
    std::lock_guard share_lock(share_runtime_.mutex);
    if (share_runtime_.handle) {
      share_runtime_.handle->settings_changed(settings);
    }
  }
  if (const auto watch = settings_watch_.get()) {
    // Publishes the whole record before the cells below are stored. A watcher woken here should
    // use the values in the record, as those cells may still hold the old ones.
    watch->set(settings);
  }
  // 18 to 24.
  cells_.force_enter.store(s.force_enter);
  cells_.announcement.store(announcement_from_settings(s));
  // Writes into the shared object and leaves the pointer as it is, so everyone already holding it
  // sees the new names. The sender text below is replaced in the same way.
  set_user_level_names(*cells_.role_display_names, *level_names_of(s.role_display_names));
  replace_shared_text(*cells_.login_message_sender, s.login_message_sender);
  cells_.consent.store(live_consent_from_settings(s));
  cells_.chat_flood.store(chat_flood_from_settings(s));
  store_connection_limits(cells_.connection_limits, s.max_connections_per_ip,
                          s.new_logins_per_minute, s.reconnect_cooldown_enabled);
  cells_.runtime_limits.store(runtime_limits_from_settings(s));
  cells_.display_name.store(s.display_name);
  // 25.
  if (raise_mark) {
    // Comes after all the stores, so that the mark reaches this revision only once the cells hold
    // its values.
    raise_revision_mark(revision);
  }
  return {};
}

} // namespace kestrum
