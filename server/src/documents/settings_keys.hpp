#pragma once

// The settings keys: the values of the settings pages that the stored runtime document
// holds under the runtime settings record's own names, one row each, and the pages they
// are on. A row is all the server knows of its key:
//
//   .value     the member of SettingsKeyValues below that holds it: the stored runtime
//              document (RuntimeDocument) and the runtime settings record
//              (OpenNapRuntimeSettings) both derive from SettingsKeyValues, so the one
//              member is stored, loaded and read under one name and one default
//   .page      the page it is on: a row of kSettingsPages, by its path
//   .name      its key in the page's document (its GET answer and PUT body)
//   .stored    its key in the stored runtime document ("open_nap_runtime"), which a
//              refused stored value is named by
//   .stored_at its place among the stored document's keys: the order of the written
//              text and the element of the sequence form (open_nap_settings.hpp); the
//              stored document's key table takes the row in at that place
//   .range     the values a save takes (KeyRange); one outside it is the page's
//              refusal. Whole numbers and words (as their place in the word list)
//              compare, an optional value only when present, a switch never
//   .load      what the start does with a stored value outside the range (KeyLoad)
//   .presence  whether the page's document may leave the key out (KeyPresence): it then
//              takes the default of SettingsKeyValues
//   .applies   when and how the running server uses a saved value (KeyApplies): the
//              "Applies" column of docs/ADMIN-API.md
//   .label     the key of its field's label in the page's language files
//              (web/locales); empty: the page shows no field for it and sends back
//              the value it read
//
// What the rows drive: the key table of the stored document (documents/
// open_nap_settings.cpp), the copy of the stored values into the record and the check
// of those outside their range at the start (settings/runtime_settings_normalization.cpp),
// the pages' documents, their reads and their saves with the refusal
// (admin/settings/settings_key_routes.cpp), and the live cells of the keys that apply
// through a cell of their own (settings/settings_key_cells.hpp). What they are checked
// against by tests that read every row: the page's fields (web/src/settings/
// settings-pages.js), both language files, the pages' routes and the "Applies" column
// in docs/ADMIN-API.md, and a save of every key through the real server.
//
// A new key of such a page: its member below with its default, its row in
// kSettingsKeys, the code that reads it, and outside the server its field on the page,
// its label in both language files and its name in the page's routes of
// docs/ADMIN-API.md. It takes the next free place in the stored document
// (kStoredKeyCount in open_nap_settings.hpp says how many it holds). A page of such keys
// is a row of kSettingsPages. server/src/settings/README.md gives the whole path.
//
// Pure: everything here is a constant or a plain value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/member_pointer.hpp"
#include "documents/force_enter_settings.hpp"
#include "json/json_document.hpp"

namespace kestrum {

// The values of the settings keys, with their defaults: what a new installation holds
// and what a stored document without the key reads as. A plain value.
struct SettingsKeyValues {
  // --- Private messages.
  std::uint16_t private_message_byte_limit = 8192;

  // --- Bans.
  std::uint64_t default_ban_timeout_secs = 2'678'400; // duration

  // --- Offline messages (MsgServ).
  bool enable_msgserv = true;

  // --- The extended report's port.
  bool extended_report_enabled = false;
  std::uint16_t extended_report_port = 1228; // a stored 0 loads as 1228
  bool extended_report_hide_small_or_hub = true;
  bool extended_report_true_stats = false;

  // --- Switches read at the start and by the port mapping.
  bool startup_browser_enabled = false;
  bool upnp_enabled = false;

  // --- The transfer-request limit.
  bool transfer_request_limit_enabled = false;
  std::uint32_t transfer_request_window_minutes = 3; // duration (minutes)
  std::uint32_t transfer_request_count = 60;
  std::uint32_t transfer_request_block_duration = 1; // duration (in the unit)
  TransferRequestBlockUnit transfer_request_block_unit = TransferRequestBlockUnit::Hours;
  // Always Block once loaded, whatever the document holds.
  TransferRequestBlockMethod transfer_request_block_method = TransferRequestBlockMethod::Block;
  std::uint32_t transfer_request_ban_minutes = 60; // duration (minutes)

  // --- Share limits.
  std::optional<std::uint64_t> share_per_user_cap;
  std::optional<std::uint64_t> share_server_total_cap;
  bool share_search_paused = false; // loaded true while allowShare is false

  // --- Leech history.
  bool leech_history_persistence = false;

  // --- Minimum share.
  std::optional<std::uint64_t> min_share_ban_files;
  std::optional<std::uint64_t> min_share_ban_bytes;
  std::optional<std::uint64_t> min_share_leech_files;
  std::optional<std::uint64_t> min_share_leech_bytes;
  std::uint64_t min_share_grace_secs = 180; // duration
  MinShareCombination min_share_ban_combination = MinShareCombination::Or;
  MinShareCombination min_share_leech_combination = MinShareCombination::Or;

  friend bool operator==(const SettingsKeyValues&, const SettingsKeyValues&) = default;
};

// The values a save takes: from `least` to `most`, both included.
struct KeyRange {
  std::uint64_t least = 0;
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

  friend constexpr bool operator==(const KeyRange&, const KeyRange&) = default;
};
inline constexpr KeyRange kAnyValue{};
inline constexpr KeyRange kNotZero{.least = 1};
// A word alone: the one choice a save may make.
template <class E>
requires std::is_enum_v<E>
[[nodiscard]] constexpr KeyRange only(E word) noexcept {
  const auto place = static_cast<std::uint64_t>(std::to_underlying(word));
  return {.least = place, .most = place};
}

// A stored value outside the key's range, at the start:
enum class KeyLoad : std::uint8_t {
  Refused,  // stops the start, naming the key and the value (settings/refused_setting.hpp)
  AsStored, // is loaded as it is: the range holds only what a page saves
  Repaired, // is set right by the normaliser's own code, which says how
};

enum class KeyPresence : std::uint8_t {
  Required,  // a page document without it is refused
  Defaulted, // left out, it takes the default above
};

// When and how the running server uses a saved value; every form but NextStart is
// "at once" in docs/ADMIN-API.md.
enum class KeyApplies : std::uint8_t {
  OwnCell,   // through a live cell of its own, made and pushed from the row
             // (settings/settings_key_cells.hpp), read at each use
  Pushed,    // through what the settings control builds from the settings at each
             // save: a cell of several keys, the share runtime's copy, the settings watch
  Loaded,    // read from the stored settings where it is used
  NextStart, // read at the start only
};

template <class T>
struct SettingsKey {
  T SettingsKeyValues::*value = nullptr;
  std::string_view page{};
  std::string_view name{};
  std::string_view stored{};
  std::size_t stored_at = 0;
  KeyRange range = kAnyValue;
  KeyLoad load = KeyLoad::AsStored;
  KeyPresence presence = KeyPresence::Required;
  KeyApplies applies = KeyApplies::Pushed;
  std::string_view label{};
};

// When a page's save is checked against its keys' ranges.
enum class KeyCheck : std::uint8_t {
  InChange,   // in the change, once the stored settings are loaded
  BeforeLoad, // on the document alone, before the load
};

// A page whose keys are all rows of kSettingsKeys.
struct SettingsPage {
  std::string_view path{};     // below /api/v1/admin/settings/
  std::string_view document{}; // the name of its document in reading errors ("struct <it>")
  JsonUnknownKeys unknown_keys = JsonUnknownKeys::Reject;
  std::string_view unavailable{}; // the 503 code of a read or save that cannot load
  bool read_needs_admin = false;  // a read without an administrator: 401
  // A save with a key outside its range: `refusal_status` {"error": `refusal`}.
  unsigned refusal_status = 400;
  std::string_view refusal{};
  KeyCheck check = KeyCheck::InChange;
  // A save the store refuses for a text it would not keep (a control character in the
  // administrator's name): 422 {"error": `store_refusal`}; empty: the page's 503.
  std::string_view store_refusal{};
};

inline constexpr std::array kSettingsPages{
    SettingsPage{.path = "private-message",
                 .document = "PrivateMessageSettingsDocument",
                 .unavailable = "private_message_settings_unavailable",
                 .refusal = "invalid_private_message_settings"},
    SettingsPage{.path = "ban",
                 .document = "BanSettingsDocument",
                 .unavailable = "ban_settings_unavailable",
                 .read_needs_admin = true,
                 .refusal = "invalid_ban_settings"},
    SettingsPage{.path = "msgserv",
                 .document = "MsgServSettingsDocument",
                 .unavailable = "msgserv_settings_unavailable",
                 .read_needs_admin = true},
    SettingsPage{.path = "extended-report",
                 .document = "ExtendedReportSettingsDocument",
                 .unavailable = "extended_report_settings_unavailable",
                 .read_needs_admin = true,
                 .refusal_status = 422,
                 .refusal = "invalid_extended_report_settings"},
    SettingsPage{.path = "startup-browser",
                 .document = "StartupBrowserSettingsDocument",
                 .unavailable = "startup_browser_settings_unavailable",
                 .read_needs_admin = true},
    SettingsPage{.path = "upnp",
                 .document = "UpnpSettingsDocument",
                 .unknown_keys = JsonUnknownKeys::Skip,
                 .unavailable = "upnp_settings_unavailable",
                 .read_needs_admin = true},
    SettingsPage{.path = "transfer-request-limit",
                 .document = "TransferRequestSettingsDocument",
                 .unavailable = "transfer_request_settings_unavailable",
                 .refusal = "invalid_transfer_request_settings"},
    SettingsPage{.path = "share-limits",
                 .document = "ShareLimitSettingsDocument",
                 .unavailable = "share_limit_settings_unavailable",
                 .refusal = "invalid_share_limit_settings"},
    SettingsPage{.path = "leech-history",
                 .document = "LeechHistoryDocument",
                 .unavailable = "leech_history_settings_unavailable",
                 .read_needs_admin = true,
                 .store_refusal = "invalid_leech_history_settings"},
    SettingsPage{.path = "minimum-share",
                 .document = "MinimumShareSettingsDocument",
                 .unavailable = "minimum_share_settings_unavailable",
                 .read_needs_admin = true,
                 .refusal_status = 422,
                 .refusal = "invalid_minimum_share_grace",
                 .check = KeyCheck::BeforeLoad},
};

// In the order of the pages above, and on each page in its document's order.
inline constexpr std::tuple kSettingsKeys{
    SettingsKey{.value = &SettingsKeyValues::private_message_byte_limit,
                .page = "private-message",
                .name = "byteLimit",
                .stored = "privateMessageByteLimit",
                .stored_at = 43,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .applies = KeyApplies::OwnCell,
                .label = "settings.privateMessage.byteLimit"},
    // Read from the stored settings by each ban that names no time.
    SettingsKey{.value = &SettingsKeyValues::default_ban_timeout_secs,
                .page = "ban",
                .name = "defaultBanTimeoutSecs",
                .stored = "defaultBanTimeoutSecs",
                .stored_at = 44,
                .range = {.least = 60, .most = 2'147'483'647},
                .load = KeyLoad::Repaired,
                .applies = KeyApplies::Loaded,
                .label = "settings.ban.defaultTimeoutSecs"},
    SettingsKey{.value = &SettingsKeyValues::enable_msgserv,
                .page = "msgserv",
                .name = "enabled",
                .stored = "enableMsgserv",
                .stored_at = 45,
                .applies = KeyApplies::OwnCell,
                .label = "settings.msgserv.enabled"},
    // The port opens, moves or closes at the save (the settings watch).
    SettingsKey{.value = &SettingsKeyValues::extended_report_enabled,
                .page = "extended-report",
                .name = "enabled",
                .stored = "extendedReportEnabled",
                .stored_at = 51,
                .label = "settings.extendedReport.enabled"},
    SettingsKey{.value = &SettingsKeyValues::extended_report_port,
                .page = "extended-report",
                .name = "port",
                .stored = "extendedReportPort",
                .stored_at = 52,
                .range = kNotZero,
                .load = KeyLoad::Repaired,
                .label = "settings.extendedReport.port"},
    SettingsKey{.value = &SettingsKeyValues::extended_report_hide_small_or_hub,
                .page = "extended-report",
                .name = "hideSmallOrHub",
                .stored = "extendedReportHideSmallOrHub",
                .stored_at = 53,
                .label = "settings.extendedReport.hideSmallOrHub"},
    SettingsKey{.value = &SettingsKeyValues::extended_report_true_stats,
                .page = "extended-report",
                .name = "trueStats",
                .stored = "extendedReportTrueStats",
                .stored_at = 54,
                .label = "settings.extendedReport.trueStats"},
    SettingsKey{.value = &SettingsKeyValues::startup_browser_enabled,
                .page = "startup-browser",
                .name = "enabled",
                .stored = "startupBrowserEnabled",
                .stored_at = 57,
                .applies = KeyApplies::NextStart,
                .label = "settings.startupBrowser.enabled"},
    // The port mapping follows the switch with the listener ports.
    SettingsKey{.value = &SettingsKeyValues::upnp_enabled,
                .page = "upnp",
                .name = "enabled",
                .stored = "upnpEnabled",
                .stored_at = 58,
                .label = "settings.upnp.enabled"},
    // The transfer-request limit cell of the session runtime.
    SettingsKey{.value = &SettingsKeyValues::transfer_request_limit_enabled,
                .page = "transfer-request-limit",
                .name = "enabled",
                .stored = "transferRequestLimitEnabled",
                .stored_at = 63,
                .label = "settings.transferRequestLimit.enabled"},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_window_minutes,
                .page = "transfer-request-limit",
                .name = "windowMinutes",
                .stored = "transferRequestWindowMinutes",
                .stored_at = 64,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .label = "settings.transferRequestLimit.windowMinutes"},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_count,
                .page = "transfer-request-limit",
                .name = "requestCount",
                .stored = "transferRequestCount",
                .stored_at = 65,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .label = "settings.transferRequestLimit.requestCount"},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_block_duration,
                .page = "transfer-request-limit",
                .name = "blockDuration",
                .stored = "transferRequestBlockDuration",
                .stored_at = 66,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .label = "settings.transferRequestLimit.blockDuration"},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_block_unit,
                .page = "transfer-request-limit",
                .name = "blockUnit",
                .stored = "transferRequestBlockUnit",
                .stored_at = 67,
                .label = "settings.transferRequestLimit.blockUnit"},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_block_method,
                .page = "transfer-request-limit",
                .name = "method",
                .stored = "transferRequestBlockMethod",
                .stored_at = 68,
                .range = only(TransferRequestBlockMethod::Block),
                .load = KeyLoad::Repaired,
                .presence = KeyPresence::Defaulted},
    SettingsKey{.value = &SettingsKeyValues::transfer_request_ban_minutes,
                .page = "transfer-request-limit",
                .name = "banMinutes",
                .stored = "transferRequestBanMinutes",
                .stored_at = 69,
                .presence = KeyPresence::Defaulted},
    // The share limits cell of the session runtime.
    SettingsKey{.value = &SettingsKeyValues::share_per_user_cap,
                .page = "share-limits",
                .name = "perUserCap",
                .stored = "sharePerUserCap",
                .stored_at = 70,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .label = "settings.shareLimits.perUserCap"},
    SettingsKey{.value = &SettingsKeyValues::share_server_total_cap,
                .page = "share-limits",
                .name = "serverTotalCap",
                .stored = "shareServerTotalCap",
                .stored_at = 71,
                .range = kNotZero,
                .load = KeyLoad::Refused,
                .label = "settings.shareLimits.serverTotalCap"},
    SettingsKey{.value = &SettingsKeyValues::share_search_paused,
                .page = "share-limits",
                .name = "shareSearchPaused",
                .stored = "shareSearchPaused",
                .stored_at = 72,
                .load = KeyLoad::Repaired,
                .presence = KeyPresence::Defaulted,
                .label = "settings.shareLimits.searchPaused"},
    // Read by each login.
    SettingsKey{.value = &SettingsKeyValues::leech_history_persistence,
                .page = "leech-history",
                .name = "enabled",
                .stored = "leechHistoryPersistence",
                .stored_at = 81,
                .applies = KeyApplies::OwnCell,
                .label = "settings.leechHistory.enabled"},
    // The minimum-share task reads the settings the control pushes to it.
    SettingsKey{.value = &SettingsKeyValues::min_share_ban_files,
                .page = "minimum-share",
                .name = "banMinFiles",
                .stored = "minShareBanFiles",
                .stored_at = 106,
                .label = "settings.minimumShare.banMinFiles"},
    SettingsKey{.value = &SettingsKeyValues::min_share_ban_bytes,
                .page = "minimum-share",
                .name = "banMinBytes",
                .stored = "minShareBanBytes",
                .stored_at = 107,
                .label = "settings.minimumShare.banMinBytes"},
    SettingsKey{.value = &SettingsKeyValues::min_share_leech_files,
                .page = "minimum-share",
                .name = "leechMinFiles",
                .stored = "minShareLeechFiles",
                .stored_at = 108,
                .label = "settings.minimumShare.leechMinFiles"},
    SettingsKey{.value = &SettingsKeyValues::min_share_leech_bytes,
                .page = "minimum-share",
                .name = "leechMinBytes",
                .stored = "minShareLeechBytes",
                .stored_at = 109,
                .label = "settings.minimumShare.leechMinBytes"},
    SettingsKey{.value = &SettingsKeyValues::min_share_grace_secs,
                .page = "minimum-share",
                .name = "graceSecs",
                .stored = "minShareGraceSecs",
                .stored_at = 110,
                .range = kNotZero,
                .label = "settings.minimumShare.graceSecs"},
    SettingsKey{.value = &SettingsKeyValues::min_share_ban_combination,
                .page = "minimum-share",
                .name = "banCombination",
                .stored = "minShareBanCombination",
                .stored_at = 111,
                .label = "settings.minimumShare.banCombination"},
    SettingsKey{.value = &SettingsKeyValues::min_share_leech_combination,
                .page = "minimum-share",
                .name = "leechCombination",
                .stored = "minShareLeechCombination",
                .stored_at = 112,
                .label = "settings.minimumShare.leechCombination"},
};

inline constexpr std::size_t kSettingsKeyCount = std::tuple_size_v<decltype(kSettingsKeys)>;

// Calls `visit(key)` for each row, in order, with the row as a constant: `key()` is the
// row, usable as a template argument (`json_field<key().value>`).
template <class Visit>
constexpr void for_each_settings_key(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit([]() -> const auto& { return std::get<I>(kSettingsKeys); }), ...);
  }
  (std::make_index_sequence<kSettingsKeyCount>{});
}

namespace settings_key_detail {
template <auto A, auto B>
consteval bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}
} // namespace settings_key_detail

// The place in kSettingsKeys of the row of `Value`, a member of SettingsKeyValues;
// kSettingsKeyCount for a member without one.
template <auto Value>
[[nodiscard]] consteval std::size_t settings_key_index() {
  std::size_t found = kSettingsKeyCount;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((found = found == kSettingsKeyCount &&
                      settings_key_detail::same_member<std::get<I>(kSettingsKeys).value, Value>()
                  ? I
                  : found),
     ...);
  }
  (std::make_index_sequence<kSettingsKeyCount>{});
  return found;
}

// The value of a key as the range and a refused stored value count it: a whole number,
// a word's place in its word list; none for an optional value that is absent and for a
// switch.
template <class T>
[[nodiscard]] constexpr std::optional<std::uint64_t> key_number(const T& value) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return std::nullopt;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint64_t>(std::to_underlying(value));
  } else if constexpr (requires { value.has_value(); }) {
    return value ? key_number(*value) : std::nullopt;
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Whether a save may give the key `value`.
template <class T>
[[nodiscard]] constexpr bool in_key_range(const KeyRange& range, const T& value) noexcept {
  const std::optional<std::uint64_t> number = key_number(value);
  return !number || (*number >= range.least && *number <= range.most);
}

} // namespace kestrum
