#pragma once

// OpenNapSettingsControl: the one writer of the live settings cells
// (live_settings_cells.hpp). It holds the main-store handle, a handle to every cell the
// service start created from the settings loaded at start, and slots for the
// components created after it; after each successful revisioned save
// (open_nap_settings_apply.hpp) `push` writes the new values into the cells in a fixed
// order. Running code reads the cells and never the database.
//
// Shared by reference (std::shared_ptr): the administration API, the session driver and
// the login steps hold it. Thread-safe.
//
// Ordering. Pushes are serialised by the control: one push at a time, and a push whose
// revision is below the highest revision pushed so far (the revision mark) is skipped
// whole, so no cell ever goes back to the values of an older apply. The apply
// operations also hold `apply_lock()` from their first statement to the end of their
// push, so the order of the pushes is the order of the commits. While a push runs a
// reader may see new values in some cells and old ones in others; each read takes only
// its own cell's lock.
//
// Slots. A slot is a mutex-protected optional handle of a component attached after
// construction; attaching replaces (and drops) the previous handle; an empty slot is
// passed over. The components behind the slots belong to other parts of the server:
// the control only fixes the value each receives (see the slot interfaces below).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch_value.hpp"
#include "persistence/access/connection_limits.hpp"
#include "persistence/database/database.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "settings/settings_key_cells.hpp"
#include "settings/vwb_backup.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {

// --- What the slot components receive.

// The TLS listener's certificate holder: receives the TLS listener switch.
class TlsCertificateHolder {
public:
  virtual ~TlsCertificateHolder() = default;
  virtual void set_enabled(bool enabled) = 0;
};

// The console user's session: told when an apply changes the console user name, with
// the new name and the console speed, or, when the name stays, changes the console speed.
class ConsoleRenameSink {
public:
  virtual ~ConsoleRenameSink() = default;
  virtual void console_renamed(const std::string& name, std::uint8_t speed) = 0;
  virtual void console_speed_changed(std::uint8_t speed) = 0;
};

// The backup-storage service: receives the backup-storage settings on every apply and
// (re)opens its registry as they ask. Sessions ask it whether it can serve them.
class BackupStorageService {
public:
  virtual ~BackupStorageService() = default;
  virtual void open_registry(const VwbBackupSettings& settings) = 0;
  // True when the feature is switched on in its settings and its registry database is
  // open. Takes the service's locks only briefly.
  [[nodiscard]] virtual bool is_enabled() const = 0;
  // A flag of the backup registry that sessions admitted to the exchange read; readable
  // without the service's locks. False until the backup registry sets it.
  [[nodiscard]] virtual bool registry_flag() const { return false; }
  // Whether the server itself offers storage to the exchange (its settings' switch).
  [[nodiscard]] virtual bool server_storage_enabled() const { return false; }
  // The status the administration shows (vwb_backup.hpp). A service that keeps no
  // figures answers "ready" while is_enabled() and "unavailable" otherwise, with every
  // other member null.
  [[nodiscard]] virtual VwbBackupStatus status() const {
    VwbBackupStatus answer;
    answer.state = is_enabled() ? VwbBackupState::Ready : VwbBackupState::Unavailable;
    return answer;
  }
  // Reserves the server storage area that `requested` describes before those settings
  // are stored (blocking). This base reserves nothing.
  [[nodiscard]] virtual std::expected<void, VwbStorageRefusal>
  reserve_server_storage(const VwbBackupSettings& /*requested*/) {
    return {};
  }
};

// The listener's session limiter: receives maxSessions.
class SessionLimiter {
public:
  virtual ~SessionLimiter() = default;
  virtual void set_limit(std::uint64_t max_sessions) = 0;
};

// The share runtime: receives a complete copy of the new settings.
class ShareRuntimeSettingsSink {
public:
  virtual ~ShareRuntimeSettingsSink() = default;
  virtual void settings_changed(OpenNapSettings settings) = 0;
};

// The listener's limits: its session limiter and its login-timeout cell (milliseconds).
struct ListenerLimitHandles {
  std::shared_ptr<SessionLimiter> session_limiter;
  FlagCell<std::uint64_t> login_timeout_millis;
};

// The cells the service start creates and the control writes, with the settings
// values they hold at start.
struct LiveSettingsCells {
  std::shared_ptr<WatchValue<LoginPolicy>> login_policy;
  FlagCell<bool> show_operators;
  LockedCell<std::string> console_username;
  FlagCell<std::uint8_t> console_speed;
  LockedCell<std::string> force_invite_command;
  LockedCell<TransferRequestLimit> transfer_request_limit;
  LockedCell<ShareLimits> share_limits;
  FlagCell<bool> channel_rtf_enabled;
  FlagCell<bool> prepend_channel_hash;
  LockedCell<KeywordAutojoin> keyword_autojoin;
  LockedCell<ForceEnterSettings> force_enter;
  LockedCell<AnnouncementSettings> announcement;
  std::shared_ptr<UserLevelNames> role_display_names;
  std::shared_ptr<SharedText> login_message_sender;
  LockedCell<ChatFloodSettings> chat_flood;
  ConnectionLimitsCell connection_limits;
  LockedCell<RuntimeLimits> runtime_limits;
  FlagCell<std::uint8_t> password_minimum_length;
  // Whether the reserved-name check consults the user-id block list.
  FlagCell<bool> user_id_blacklist_enabled;
  // Whether a User-level session may register its own nickname (allowRegister).
  FlagCell<bool> allow_register;
  // The period of the statistics push to clients in seconds (statsPushSecs; 0: off).
  std::shared_ptr<WatchValue<std::uint64_t>> stats_push_secs;
  // The UPnP switch and the listener ports, which the port-mapping task follows.
  std::shared_ptr<WatchValue<UpnpLiveSettings>> upnp;
  // The consent settings and their pseudo-user, which the consent checks read.
  LiveConsentCell consent = make_live_consent_cell(ConsentSettings{}, std::string{});
  // The cells of the settings keys that apply through a cell of their own.
  SettingsKeyCells keys;
  // The display name as saved ("" for none), which the greeting and the server's own
  // listings announce from the next request on (AnnouncedServerName).
  LockedCell<std::string> display_name{std::string{}};
};

// The cells holding the values of `settings` (the settings loaded at start), the login
// policy built for their revision. InvalidSettings when derive_runtime_limits refuses
// the settings or their server name fails check_live_server_fqdn.
[[nodiscard]] std::expected<LiveSettingsCells, OpenNapSettingsError>
new_live_settings_cells(const OpenNapSettings& settings);

// The login notice and the consent notice of a login policy, with the sender both name;
// a text is empty unless its notice is on.
struct LoginNotices {
  bool notice_enabled = false;
  bool consent_enabled = false;
  std::string sender;
  std::string notice_body;
  std::string consent_body; // "{phrase}" in it stands for the phrase
  std::string accept_phrase;
};

class OpenNapSettingsControl {
public:
  // All slots empty; the revision mark at `loaded_revision`, the revision of the
  // settings loaded at start.
  OpenNapSettingsControl(Database database, LiveSettingsCells cells, std::uint64_t loaded_revision);
  OpenNapSettingsControl(const OpenNapSettingsControl&) = delete;
  OpenNapSettingsControl& operator=(const OpenNapSettingsControl&) = delete;

  [[nodiscard]] const Database& database() const noexcept { return database_; }
  [[nodiscard]] const LiveSettingsCells& cells() const noexcept { return cells_; }

  // A copy of the current login policy.
  [[nodiscard]] LoginPolicy current() const { return cells_.login_policy->get(); }
  // The notices of the current policy that a session sends behind its welcome, their
  // texts copied only for a notice that is switched on.
  [[nodiscard]] LoginNotices login_notices() const {
    return cells_.login_policy->read([](const LoginPolicy& policy) {
      LoginNotices notices;
      notices.notice_enabled = policy.login_notice_enabled;
      notices.consent_enabled = policy.consent.enabled;
      if (notices.notice_enabled || notices.consent_enabled) {
        notices.sender = policy.login_message_sender;
      }
      if (notices.notice_enabled) {
        notices.notice_body = policy.login_notice_body;
      }
      if (notices.consent_enabled) {
        notices.consent_body = policy.consent.body;
        notices.accept_phrase = policy.consent.accept_phrase;
      }
      return notices;
    });
  }
  // A subscription that has seen the current policy and wakes on later ones.
  [[nodiscard]] WatchSubscription<LoginPolicy> subscribe(boost::asio::any_io_executor executor) {
    return cells_.login_policy->subscribe(std::move(executor));
  }

  // The highest OpenNap settings revision pushed so far.
  [[nodiscard]] std::uint64_t revision_mark() const noexcept {
    return revision_mark_.load(std::memory_order_acquire);
  }

  // --- Slots.
  void attach_channel_log(FlagCell<bool> enabled);
  void attach_multi_login(FlagCell<bool> enabled);
  void attach_tls_certificate(std::shared_ptr<TlsCertificateHolder> holder);
  void attach_tls_switch(FlagCell<bool> enabled);
  void attach_backup_storage(std::shared_ptr<BackupStorageService> service);
  void attach_local_to_global(FlagCell<std::uint64_t> word);
  void attach_channel_log_retention(FlagCell<std::uint32_t> days);
  void attach_listener_limits(ListenerLimitHandles handles);
  void attach_share_runtime(std::shared_ptr<ShareRuntimeSettingsSink> sink);
  void attach_console_rename(std::shared_ptr<ConsoleRenameSink> sink);
  // A watch that holds every pushed version of the whole settings, for the tasks that
  // restart what they run when the settings they depend on change.
  void attach_settings_watch(std::shared_ptr<WatchValue<OpenNapSettings>> watch);
  [[nodiscard]] std::shared_ptr<BackupStorageService> backup_storage() const;
  [[nodiscard]] std::shared_ptr<TlsCertificateHolder> tls_certificate() const;

  // Writes `settings`, saved with `revision`, into every cell in the fixed order (login
  // policy, then each cell, ending with the revision mark when `raise_mark`). Skipped
  // whole, successfully, when `revision` is below the revision mark. InvalidSettings,
  // with nothing written, when the server name fails check_live_server_fqdn or
  // derive_runtime_limits refuses the settings (the apply operations refuse both before
  // saving). The login policy is replaced only when `revision` is above its own.
  [[nodiscard]] std::expected<void, OpenNapSettingsError>
  push(const OpenNapSettings& settings, std::uint64_t revision, bool raise_mark = true);

  // Raises the revision mark to `revision` (never lowers it).
  void raise_revision_mark(std::uint64_t revision) noexcept;

  // Held by an apply from its first statement to the end of its push.
  [[nodiscard]] std::unique_lock<std::mutex> apply_lock() { return std::unique_lock(apply_mutex_); }

private:
  template <class Handle>
  struct Slot {
    mutable std::mutex mutex;
    Handle handle{};

    void attach(Handle next) {
      std::lock_guard lock(mutex);
      handle = std::move(next);
    }
    [[nodiscard]] Handle get() const {
      std::lock_guard lock(mutex);
      return handle;
    }
  };

  Database database_;
  LiveSettingsCells cells_;
  std::mutex apply_mutex_;
  std::mutex push_mutex_;
  std::atomic<std::uint64_t> revision_mark_;

  Slot<FlagCell<bool>> channel_log_;
  Slot<FlagCell<bool>> multi_login_;
  Slot<std::shared_ptr<TlsCertificateHolder>> tls_certificate_;
  Slot<FlagCell<bool>> tls_switch_;
  Slot<std::shared_ptr<BackupStorageService>> backup_storage_;
  Slot<FlagCell<std::uint64_t>> local_to_global_;
  Slot<FlagCell<std::uint32_t>> channel_log_retention_;
  Slot<ListenerLimitHandles> listener_limits_;
  Slot<std::shared_ptr<ShareRuntimeSettingsSink>> share_runtime_;
  Slot<std::shared_ptr<ConsoleRenameSink>> console_rename_;
  Slot<std::shared_ptr<WatchValue<OpenNapSettings>>> settings_watch_;
};

} // namespace kestrum
