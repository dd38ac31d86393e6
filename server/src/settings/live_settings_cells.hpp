#pragma once

// The live settings cells: the small shared values through which running code reads
// the OpenNap settings without touching the database, and the values held in them.
//
// Cell kinds:
//   FlagCell<T>    a shared std::atomic<T>: plain loads and stores (flags, small
//                  numbers) and counters (atomic increments).
//   LockedCell<T>  a shared value behind a read-write lock: `read` clones it under the
//                  read lock, `store` replaces it whole under the write lock. The new
//                  value is built before the lock is taken and moved in, so a failing
//                  writer never leaves a half-replaced value; a std::shared_mutex has no
//                  poisoned state, so readers always get the last stored value and need
//                  no fallback. `read_cached` gives the same value from the calling
//                  thread's own copy, for values read on every message (below).
// Both are handles: copies share one value; they are never empty. Thread-safe: each
// read or write takes at most the cell's own lock, for the time of a clone or a move.
//
// The values here are built from an OpenNapRuntimeSettings record by the *_from_settings
// functions; OpenNapSettingsControl (open_nap_settings_control.hpp) pushes them into the
// cells after every apply. The login policy is the versioned value that the session
// driver and the login steps read: derive_runtime_limits builds it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_line.hpp"
#include "core/user_level.hpp"
#include "documents/client_block_rules.hpp"
#include "documents/force_enter_settings.hpp"
#include "documents/login_consent.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

template <class T>
using FlagCell = std::shared_ptr<std::atomic<T>>;

template <class T>
[[nodiscard]] FlagCell<T> make_flag_cell(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

namespace live_cell_detail {
// A number no other locked cell of the process has had: what a thread's copy of a cell's
// value is kept under (an address may come back for a later cell).
[[nodiscard]] std::uint64_t next_cell_id() noexcept;
} // namespace live_cell_detail

template <class T>
class LockedCell {
public:
  explicit LockedCell(T value) : state_(std::make_shared<State>(std::move(value))) {}

  [[nodiscard]] T read() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }
  // The value read() gives, from the calling thread's copy, taken again under the read
  // lock only when a store has come since this thread last took it. For values that every
  // event loop reads on every message: read() writes the lock's reader count (and, for a
  // shared pointer, its use count), a line that then moves between the loops' cores at
  // every read; this reads only the cell's store count, which changes at each store.
  // The reference stays valid on this thread until its next read_cached of a cell of
  // the same type.
  [[nodiscard]] const T& read_cached() const {
    State& state = *state_;
    ThreadCopy& copy = thread_copy();
    if (copy.cell != state.id || copy.stores != state.stores.load(std::memory_order_acquire)) {
      std::shared_lock lock(state.mutex);
      copy.value = state.value;
      copy.stores = state.stores.load(std::memory_order_relaxed);
      copy.cell = state.id;
    }
    return *copy.value;
  }
  void store(T value) const {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    state_->stores.fetch_add(1, std::memory_order_release);
  }
  // Replaces the value when `differs(current, value)` holds; true when it did. The
  // comparison and the replacement happen under one write lock.
  template <class Differs>
  bool store_if(T value, Differs differs) const {
    std::unique_lock lock(state_->mutex);
    if (!differs(state_->value, value)) {
      return false;
    }
    state_->value = std::move(value);
    state_->stores.fetch_add(1, std::memory_order_release);
    return true;
  }

private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    // On a line of their own: the readers' lock count beside them would pull it away
    // from the cached readers at every read().
    alignas(kCacheLineBytes) const std::uint64_t id = live_cell_detail::next_cell_id();
    std::atomic<std::uint64_t> stores{0};
    alignas(kCacheLineBytes) std::shared_mutex mutex;
    T value;
  };
  // One thread's copy of the value of the cell it last read_cached (0: none yet).
  struct ThreadCopy {
    std::uint64_t cell = 0;
    std::uint64_t stores = 0;
    std::optional<T> value;
  };
  static ThreadCopy& thread_copy() noexcept {
    thread_local ThreadCopy copy;
    return copy;
  }
  std::shared_ptr<State> state_;
};

// --- Values of the locked cells.

struct TransferRequestLimit {
  std::uint32_t window_minutes = 3;
  std::uint32_t count = 60;
  std::uint32_t block_duration = 1;
  std::uint32_t ban_minutes = 60;
  TransferRequestBlockUnit block_unit = TransferRequestBlockUnit::Hours;
  TransferRequestBlockMethod block_method = TransferRequestBlockMethod::Block;
  bool enabled = false;

  friend bool operator==(const TransferRequestLimit&, const TransferRequestLimit&) = default;
};

struct ShareLimits {
  std::optional<std::uint64_t> per_user_cap;
  std::optional<std::uint64_t> server_total_cap;
  bool search_paused = false;
  // Whether users (Leech to Moderator), and mods+ (Admin and above), may share files the
  // filename block list matches; such files are kept out of counts, searches and browses.
  bool users_share_blocked = false;
  bool mods_share_blocked = false;

  friend bool operator==(const ShareLimits&, const ShareLimits&) = default;
};

struct KeywordAutojoin {
  bool enabled = true;
  std::string prefix;

  friend bool operator==(const KeywordAutojoin&, const KeywordAutojoin&) = default;
};

struct AnnouncementSettings {
  std::string sender{kDefaultAnnouncementSender};
  std::string body;
  std::uint64_t revision = 1;
  std::uint32_t max_deliveries = 1;
  std::uint16_t interval_days = 6;
  bool enabled = false;

  friend bool operator==(const AnnouncementSettings&, const AnnouncementSettings&) = default;
};

struct ChatFloodSettings {
  std::uint32_t window_seconds = 60;
  std::uint32_t same_message_count = 10;
  std::uint32_t total_message_count = 60;
  std::uint32_t mute_minutes = 10;
  bool enabled = true;

  friend bool operator==(const ChatFloodSettings&, const ChatFloodSettings&) = default;
};

// The limits of searches and browses.
struct RuntimeLimits {
  std::optional<std::uint32_t> owner_result_cap = 1000;
  std::optional<std::uint32_t> remote_browse_limit;
  std::uint32_t fixed_limit = 256; // always 256
  std::uint32_t default_results = 10000;
  std::uint64_t browse_limit = 1000;            // 2^64 - 1 while browsing is unlimited
  std::uint32_t remote_search_limit = 10000;
  std::uint32_t combined_query_rate_limit = 6; // 0: no limit
  bool remote_search_enabled = true;
  bool browse_unlimited = true;
  bool reveal = false; // always false: readers keep their moderator-and-above rule

  friend bool operator==(const RuntimeLimits&, const RuntimeLimits&) = default;
};

// What the UPnP port mapping follows: its switch and the ports of the listener
// endpoints, in their configured order.
struct UpnpLiveSettings {
  bool enabled = false;
  std::vector<std::uint16_t> ports;

  friend bool operator==(const UpnpLiveSettings&, const UpnpLiveSettings&) = default;
};

// What the consent checks of a running session read: the consent settings and the name
// of the pseudo-user that speaks for them (the login notice's sender, to whom the user
// replies). Held whole behind a shared pointer, so a reader takes one reference and
// sees the settings and the name of one apply together.
struct LiveConsent {
  ConsentSettings settings;
  std::string user_name;

  friend bool operator==(const LiveConsent&, const LiveConsent&) = default;
};
using LiveConsentCell = LockedCell<std::shared_ptr<const LiveConsent>>;

// A cell holding `settings` and `user_name`.
[[nodiscard]] LiveConsentCell make_live_consent_cell(ConsentSettings settings, std::string user_name);

// The login policy: what the session driver and the login steps read of the settings,
// tagged with the settings revision it was built for.
struct LoginPolicy {
  std::uint64_t revision = 0;
  std::string server_fqdn;
  std::string server_label; // the display name, the label the guild and links know us by
  UserLevel unregistered_level = UserLevel::User; // Leech or User
  bool allow_unregistered = false;
  std::optional<std::string> common_password; // the PHC hash in force
  ProtocolLocale protocol_locale = ProtocolLocale::Japanese;
  std::vector<ClientBlockRule> client_block_rules;
  // The data ports a client may not announce, while blocking them is switched on.
  std::optional<std::vector<std::uint16_t>> refused_data_ports;
  // The ports a client may not connect to, while the trap ports are switched on.
  std::optional<std::vector<std::uint16_t>> refused_connecting_ports;
  std::string login_message_sender{kDefaultLoginImBotName};
  std::string login_notice_body;
  bool login_notice_enabled = false;
  // The texts the configuration variables "min_share", "min_share_size" and
  // "max_share" show: a file count, whole MiB, a file count; "0" when unset.
  std::string min_share_text;
  std::string min_share_size_text;
  std::string max_share_text;
  std::string motd;
  ConsentSettings consent;
  // The configured protocol language file's name; the language follower reinstalls the
  // texts when it changes.
  std::string protocol_language_name;

  friend bool operator==(const LoginPolicy&, const LoginPolicy&) = default;
};

// The base of every login policy: `revision` and the given values, empty lists and
// texts, the Japanese default consent and the sender "LoginIMBot". InvalidSettings for
// an unregistered level above User.
[[nodiscard]] std::expected<LoginPolicy, OpenNapSettingsError>
new_login_policy(std::uint64_t revision, bool allow_unregistered, ProtocolLocale locale,
                 std::optional<std::string> common_password, UserLevel unregistered_level);

// The login policy of `settings` for the settings revision `revision` (the base above
// with every member taken from the record). InvalidSettings for an unregistered level
// above User. The server name is not checked here (see check_live_server_fqdn).
[[nodiscard]] std::expected<LoginPolicy, OpenNapSettingsError>
derive_runtime_limits(const OpenNapRuntimeSettings& settings, std::uint64_t revision);

// The rule a server name must pass before a login policy is published: not empty and
// no character below U+0020 or from U+007F to U+009F (nor bad UTF-8).
[[nodiscard]] bool check_live_server_fqdn(std::string_view server_fqdn) noexcept;

[[nodiscard]] TransferRequestLimit
transfer_request_limit_from_settings(const OpenNapRuntimeSettings& s);
[[nodiscard]] ShareLimits share_limits_from_settings(const OpenNapRuntimeSettings& s);
[[nodiscard]] KeywordAutojoin keyword_autojoin_from_settings(const OpenNapRuntimeSettings& s);
[[nodiscard]] AnnouncementSettings announcement_from_settings(const OpenNapRuntimeSettings& s);
[[nodiscard]] ChatFloodSettings chat_flood_from_settings(const OpenNapRuntimeSettings& s);
// The consent settings with the login notice's sender as the pseudo-user.
[[nodiscard]] std::shared_ptr<const LiveConsent> live_consent_from_settings(const OpenNapRuntimeSettings& s);
// browse_limit 2^64 - 1 and browse_unlimited while browseMaxResults is absent; the rate
// limit 0 while combinedQueryRateLimit is absent.
[[nodiscard]] RuntimeLimits runtime_limits_from_settings(const OpenNapRuntimeSettings& s);
// passwordMinimumLength while its switch is on, else 0.
[[nodiscard]] std::uint8_t live_password_minimum_length(const OpenNapRuntimeSettings& s) noexcept;
// localToGlobalModeratorOnly in bit 32, the external IPv4 address in bits 0 to 31 with
// the first octet most significant (0 when absent).
[[nodiscard]] std::uint64_t local_to_global_word(const OpenNapRuntimeSettings& s) noexcept;

} // namespace kestrum
