/*
 * Presents settings fields as named text variables and turns new texts back into field values. A
 * name is looked up in one table, and for the runtime settings its row number doubles as the enum
 * value that selects the getter and setter cases. A change loads the settings, edits that copy,
 * and saves it against the loaded revision, starting over from a fresh load when another writer
 * got in between. The two public setters share this loop and differ only in the database they name
 * and the save step they pass in.
 */
#include "settings/legacy_config_vars.hpp"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

// The first 16 rows must stay the runtime settings, in the order of SettingsConfigVar, because a
// row's index is cast to that enum. A row added or moved among them without the same change to the
// enum would make a name read and write another variable's field. The later rows are found by name
// only.
constexpr std::array<LegacyConfigVar, 24> kLegacyConfigVars{{
    {"max_clones", ConfigVarStore::RuntimeSettings, true},
    {"max_users_per_minute", ConfigVarStore::RuntimeSettings, true},
    {"registered_only", ConfigVarStore::RuntimeSettings, true},
    {"max_share", ConfigVarStore::RuntimeSettings, true},
    {"max_share_total", ConfigVarStore::RuntimeSettings, true},
    {"allow_register", ConfigVarStore::RuntimeSettings, true},
    {"share_error_inform", ConfigVarStore::RuntimeSettings, true},
    {"min_share", ConfigVarStore::RuntimeSettings, true},
    {"min_share_size", ConfigVarStore::RuntimeSettings, true},
    {"min_share_delay", ConfigVarStore::RuntimeSettings, true},
    {"allow_share", ConfigVarStore::RuntimeSettings, true},
    {"stats_delay", ConfigVarStore::RuntimeSettings, true},
    {"drop_search_results", ConfigVarStore::RuntimeSettings, true},
    {"drop_search_requests", ConfigVarStore::RuntimeSettings, true},
    {"drop_browse_results", ConfigVarStore::RuntimeSettings, true},
    {"drop_browse_requests", ConfigVarStore::RuntimeSettings, true},
    {"allow_create_channels", ConfigVarStore::ChannelPolicy, true},
    {"hub_syncban", ConfigVarStore::LinkSettings, true},
    {"hub_syncreg", ConfigVarStore::LinkSettings, true},
    {"hub_syncblock", ConfigVarStore::LinkSettings, true},
    {"max_servers_enabled", ConfigVarStore::LinkSettings, true},
    {"max_servers", ConfigVarStore::LinkSettings, true},
    {"auto_startup", ConfigVarStore::Autostart, true},
    {"network_hub", ConfigVarStore::LinkSettings, false},
}};

// The runtime-settings variables, in table order (their index in kLegacyConfigVars).
enum class SettingsConfigVar : std::uint8_t {
  // Counts from 0 to match the first row; for example MinShare is 7, and row 7 is "min_share".
  MaxClones,
  MaxUsersPerMinute,
  RegisteredOnly,
  MaxShare,
  MaxShareTotal,
  AllowRegister,
  ShareErrorInform,
  MinShare,
  MinShareSize,
  MinShareDelay,
  AllowShare,
  StatsDelay,
  DropSearchResults,
  DropSearchRequests,
  DropBrowseResults,
  DropBrowseRequests,
};
// Must equal the number of enumerators above. At 17 the lookup would also accept
// "allow_create_channels", row 16, and cast it to a value that has no case.
constexpr std::size_t kSettingsConfigVarCount = 16;

constexpr std::uint64_t kConfigMebibyte = std::uint64_t{1} << 20;
// 2^44 MiB times 2^20 is 2^64 bytes, one more than 64 bits can hold, so 2^44 - 1 is the largest
// count that converts without wrapping.
constexpr std::uint64_t kConfigMebibyteLimit = std::uint64_t{1} << 44; // first refused count

// Stops after the runtime-settings rows, so a name kept in another store gives none even though
// the table has it.
[[nodiscard]] std::optional<SettingsConfigVar> find_settings_config_var(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSettingsConfigVarCount; ++i) {
    if (kLegacyConfigVars[i].name == name) {
      return static_cast<SettingsConfigVar>(i);
    }
  }
  return std::nullopt;
}

// An unset count and a stored 0 both show as "0"; the text alone cannot tell them apart.
[[nodiscard]] std::string config_count_text(const std::optional<std::uint64_t>& count) {
  return std::to_string(count.value_or(0));
}

[[nodiscard]] std::string config_flag_text(bool value) { return std::string(yes_no_text(value)); }

// 0 unsets an optional count; any other number is stored.
[[nodiscard]] std::optional<std::uint64_t> config_count_or_unset(std::uint64_t value) noexcept {
  return value == 0 ? std::nullopt : std::optional<std::uint64_t>(value);
}

// Each case is the counterpart of one in apply_settings_config_var, so units and inverted flags
// have to change in both places together.
[[nodiscard]] std::string settings_config_var_value(const OpenNapRuntimeSettings& r, SettingsConfigVar var) {
  switch (var) {
  case SettingsConfigVar::MaxClones:
    return std::to_string(r.max_connections_per_ip);
  case SettingsConfigVar::MaxUsersPerMinute:
    return std::to_string(r.new_logins_per_minute);
  case SettingsConfigVar::RegisteredOnly:
    return config_flag_text(!r.allow_unregistered);
  case SettingsConfigVar::MaxShare:
    return config_count_text(r.share_per_user_cap);
  case SettingsConfigVar::MaxShareTotal:
    return config_count_text(r.share_server_total_cap);
  case SettingsConfigVar::AllowRegister:
    return config_flag_text(r.allow_register);
  case SettingsConfigVar::ShareErrorInform:
    return "yes";
  case SettingsConfigVar::MinShare:
    return config_count_text(r.min_share_ban_files);
  case SettingsConfigVar::MinShareSize:
    // Division drops the part below a whole MiB: 1572864 bytes (1.5 MiB) shows as "1". Writing
    // that "1" back stores 1048576 bytes, so a read followed by a write can lower the limit.
    return std::to_string(r.min_share_ban_bytes.value_or(0) / kConfigMebibyte);
  case SettingsConfigVar::MinShareDelay:
    // Rounds down as well: 90 seconds shows as "1", and 59 seconds as "0".
    return std::to_string(r.min_share_grace_secs / 60);
  case SettingsConfigVar::AllowShare:
    return config_flag_text(!r.share_search_paused);
  case SettingsConfigVar::StatsDelay:
    return std::to_string(r.stats_push_secs);
  case SettingsConfigVar::DropSearchResults:
    return config_flag_text(r.drop_search_results);
  case SettingsConfigVar::DropSearchRequests:
    return config_flag_text(r.drop_search_requests);
  case SettingsConfigVar::DropBrowseResults:
    return config_flag_text(r.drop_browse_results);
  case SettingsConfigVar::DropBrowseRequests:
    return config_flag_text(r.drop_browse_requests);
  }
  // Reached only with a value that is no enumerator, since each case returns.
  throw std::logic_error("every registered token has a getter");
}

// A changed share cap is refused while the other cap of the pair is stored as 0, which
// the settings rules never allow (normalised settings never hold one).
[[nodiscard]] bool other_share_cap_is_zero(const std::optional<std::uint64_t>& other) noexcept {
  // Looks at the cap that is not being changed. The changed one cannot be 0 here, because
  // set_config_count has already turned 0 into unset. An unset other cap passes; only a stored 0
  // blocks the change.
  return other && *other == 0;
}

// Writes the field only after the text has parsed, so a refused text leaves it as it was. With
// `inverted`, "on" stores false; this is how "allow_share" drives share_search_paused.
[[nodiscard]] std::expected<void, ConfigVarSetError>
set_config_bool(bool& field, std::string_view value, bool inverted = false) {
  const auto parsed = parse_config_bool(value);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  field = inverted ? !*parsed : *parsed;
  return {};
}

// Takes the full 64-bit range, so a number is refused only when it does not fit; "0" clears the
// field instead of storing a zero.
[[nodiscard]] std::expected<void, ConfigVarSetError>
set_config_count(std::optional<std::uint64_t>& field, std::string_view value) {
  const auto parsed = parse_config_unsigned(value, std::numeric_limits<std::uint64_t>::max());
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  field = config_count_or_unset(*parsed);
  return {};
}

// Edits `r` in place and may already have changed it when it returns an error, as the share cap
// cases do. The caller must then discard `r`, which apply_legacy_config_var does by working on its
// own copy.
[[nodiscard]] std::expected<void, ConfigVarSetError>
apply_settings_config_var(OpenNapRuntimeSettings& r, SettingsConfigVar var, std::string_view value) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  switch (var) {
  case SettingsConfigVar::MaxClones: {
    // The bound also makes the cast below lossless, as 256 fits in 16 bits.
    const auto parsed = parse_config_unsigned(value, 256);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    r.max_connections_per_ip = static_cast<std::uint16_t>(*parsed);
    return {};
  }
  case SettingsConfigVar::MaxUsersPerMinute: {
    const auto parsed = parse_config_unsigned(value, std::numeric_limits<std::uint16_t>::max());
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    r.new_logins_per_minute = static_cast<std::uint16_t>(*parsed);
    return {};
  }
  case SettingsConfigVar::RegisteredOnly: {
    const auto parsed = parse_config_bool(value);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    // The unregistered level and the common password stay as they are.
    const UserLevel level = r.unregistered_level;
    // Passed on unchanged together with an empty password argument, so the login step is told
    // whether a common password is in use but is given no new one.
    const bool common_password_on = r.common_password.has_value();
    // The flag is negated because the variable asks the opposite question: "on" for
    // "registered_only" passes false for allowing unregistered users. The result goes to `changed`
    // first, and `r` is replaced as a whole only on success.
    auto changed = apply_login_settings(r, !*parsed, level, common_password_on, std::nullopt);
    if (!changed) {
      return std::unexpected(changed.error().kind == OpenNapSettingsError::Kind::InvalidSettings
                                 ? ConfigVarSetError::InvalidValue
                                 : ConfigVarSetError::Failed);
    }
    r = std::move(*changed);
    return {};
  }
  case SettingsConfigVar::MaxShare:
    if (auto set = set_config_count(r.share_per_user_cap, value); !set) {
      return set;
    }
    // Checked after the write and regardless of the new value, so even "0", which unsets this cap,
    // is refused while the other cap is stored as 0.
    if (other_share_cap_is_zero(r.share_server_total_cap)) {
      return std::unexpected(ConfigVarSetError::InvalidValue);
    }
    return {};
  case SettingsConfigVar::MaxShareTotal:
    if (auto set = set_config_count(r.share_server_total_cap, value); !set) {
      return set;
    }
    if (other_share_cap_is_zero(r.share_per_user_cap)) {
      return std::unexpected(ConfigVarSetError::InvalidValue);
    }
    return {};
  case SettingsConfigVar::AllowRegister:
    return set_config_bool(r.allow_register, value);
  case SettingsConfigVar::ShareErrorInform:
    // Refused without looking at the text, so even "yes", the value it shows, is InvalidValue.
    return std::unexpected(ConfigVarSetError::InvalidValue);
  case SettingsConfigVar::MinShare:
    return set_config_count(r.min_share_ban_files, value);
  case SettingsConfigVar::MinShareSize: {
    const auto mebibytes = parse_config_unsigned(value, kConfigMebibyteLimit - 1);
    if (!mebibytes) {
      return std::unexpected(mebibytes.error());
    }
    // "3" becomes 3145728 bytes. "0" stays 0 after the multiplication and so unsets the limit.
    r.min_share_ban_bytes = config_count_or_unset(*mebibytes * kConfigMebibyte);
    return {};
  }
  case SettingsConfigVar::MinShareDelay: {
    // Dividing the maximum first keeps the multiplication below from wrapping: the largest
    // accepted count is 307445734561825860 minutes, whose seconds still fit. Unlike the counts,
    // "0" is stored here as a plain 0.
    const auto minutes = parse_config_unsigned(value, kU64Max / 60);
    if (!minutes) {
      return std::unexpected(minutes.error());
    }
    r.min_share_grace_secs = *minutes * 60;
    return {};
  }
  case SettingsConfigVar::AllowShare:
    return set_config_bool(r.share_search_paused, value, /*inverted=*/true);
  case SettingsConfigVar::StatsDelay: {
    const auto secs = parse_config_unsigned(value, 300);
    // The parser has only an upper bound, so the lower one is tested here: 14 is refused, 15 and
    // 300 are taken. The error test must come first, because *secs may be read only when a value
    // is present.
    if (!secs || *secs < 15) {
      return std::unexpected(ConfigVarSetError::InvalidValue);
    }
    r.stats_push_secs = *secs;
    return {};
  }
  case SettingsConfigVar::DropSearchResults:
    return set_config_bool(r.drop_search_results, value);
  case SettingsConfigVar::DropSearchRequests:
    return set_config_bool(r.drop_search_requests, value);
  case SettingsConfigVar::DropBrowseResults:
    return set_config_bool(r.drop_browse_results, value);
  case SettingsConfigVar::DropBrowseRequests:
    return set_config_bool(r.drop_browse_requests, value);
  }
  return std::unexpected(ConfigVarSetError::InvalidValue);
}

// The optimistic loop of both settings changes; `save` stores the changed settings
// against the revision they were loaded with.
template <class Save>
ConfigVarSetResult change_settings_config_var(const Database& database, std::string_view name,
                                              std::string_view value,
                                              const ConfigVarBeforeSave& before_save, Save save) {
  // Turns unknown names away before the database is touched. A table name from another store, such
  // as "hub_syncban", passes this test and is refused by apply_legacy_config_var after the load.
  if (!is_legacy_config_var(name)) {
    return std::unexpected(ConfigVarSetError::InvalidValue);
  }
  for (int attempt = 1; attempt <= kConfigVarChangeAttempts; ++attempt) {
    // Loading anew on each attempt applies the change on top of what a competing writer stored,
    // instead of overwriting it with an older copy.
    auto loaded = load_open_nap_settings(database);
    if (!loaded) {
      return std::unexpected(ConfigVarSetError::Failed);
    }
    // Copied out before the next line moves the settings away; the save needs the revision as it
    // was loaded.
    const std::uint64_t revision = loaded->revision;
    auto changed = apply_legacy_config_var(std::move(*loaded), name, value);
    if (!changed) {
      return std::unexpected(changed.error());
    }
    // Calling an empty std::function would throw, hence the test.
    if (before_save) {
      before_save(attempt);
    }
    const auto saved = save(revision, std::move(*changed));
    if (saved) {
      return {};
    }
    switch (saved.error().kind) {
    case OpenNapSettingsError::Kind::RevisionConflict:
      // Continues the for loop, not the switch, with no pause between attempts. After the fifth
      // conflict the loop ends and the return below it reports RevisionConflict.
      continue;
    case OpenNapSettingsError::Kind::InvalidSettings:
      return std::unexpected(ConfigVarSetError::InvalidValue);
    default:
      return std::unexpected(ConfigVarSetError::Failed);
    }
  }
  return std::unexpected(ConfigVarSetError::RevisionConflict);
}

} // namespace

std::string error_text(ConfigVarSetError error) {
  switch (error) {
  case ConfigVarSetError::InvalidValue:
    return "invalid configuration value";
  case ConfigVarSetError::RevisionConflict:
    return "configuration revision conflict";
  case ConfigVarSetError::Failed:
    return "configuration change failed";
  }
  // Covers a value cast from a number that matches no enumerator.
  return "configuration change failed";
}

std::string error_debug(ConfigVarSetError error) {
  switch (error) {
  case ConfigVarSetError::InvalidValue:
    return "InvalidValue";
  case ConfigVarSetError::RevisionConflict:
    return "RevisionConflict";
  case ConfigVarSetError::Failed:
    return "Failed";
  }
  return "ConfigVarSetError(?)";
}

// The span views a constant with static storage, so it stays valid for the whole run. Rows with
// `listed` false are included; leaving them out is up to the caller.
std::span<const LegacyConfigVar> legacy_config_vars() noexcept { return kLegacyConfigVars; }

std::optional<ConfigVarStore> legacy_config_var_store(std::string_view name) noexcept {
  for (const LegacyConfigVar& var : kLegacyConfigVars) {
    if (var.name == name) {
      return var.store;
    }
  }
  return std::nullopt;
}

bool is_legacy_config_var(std::string_view name) noexcept {
  return legacy_config_var_store(name).has_value();
}

// None also covers names of the other stores, so it does not mean that the name is unknown;
// legacy_config_var_store tells the two apart.
std::optional<std::string> read_legacy_config_var(const OpenNapSettings& settings,
                                                  std::string_view name) {
  const auto var = find_settings_config_var(name);
  if (!var) {
    return std::nullopt;
  }
  return settings_config_var_value(settings.runtime, *var);
}

// Goes through the read by name, so a listing and a single read give the same text.
std::vector<ConfigVarEntry> read_settings_config_vars(const OpenNapSettings& settings) {
  std::vector<ConfigVarEntry> entries;
  entries.reserve(kSettingsConfigVarCount);
  for (std::size_t i = 0; i < kSettingsConfigVarCount; ++i) {
    const std::string_view name = kLegacyConfigVars[i].name;
    auto value = read_legacy_config_var(settings, name);
    // Cannot happen while the loop and the name lookup cover the same rows; the throw exposes a
    // mismatch between them.
    if (!value) {
      throw std::logic_error("every registered token has a getter");
    }
    entries.push_back({std::string(name), std::move(*value)});
  }
  return entries;
}

// Takes the settings by value: a refused change drops the edited copy and the caller gets only the
// error, never half-changed settings.
std::expected<OpenNapSettings, ConfigVarSetError>
apply_legacy_config_var(OpenNapSettings settings, std::string_view name, std::string_view value) {
  const auto var = find_settings_config_var(name);
  if (!var) {
    return std::unexpected(ConfigVarSetError::InvalidValue);
  }
  if (auto applied = apply_settings_config_var(settings.runtime, *var, value); !applied) {
    return std::unexpected(applied.error());
  }
  return settings;
}

ConfigVarSetResult set_legacy_config_var(OpenNapSettingsControl& control, std::string_view name,
                                         std::string_view value, std::string_view actor,
                                         const ConfigVarBeforeSave& before_save) {
  // The lambda captures by reference, which holds because the loop calls it only before this
  // function returns. Each attempt hands it a newly changed copy, so it may move that copy on.
  return change_settings_config_var(
      control.database(), name, value, before_save,
      [&](std::uint64_t revision, OpenNapSettings changed) {
        return apply_open_nap_settings(control, revision, std::move(changed), actor);
      });
}

ConfigVarSetResult set_legacy_config_var_stored(const Database& database, std::string_view name,
                                                std::string_view value, std::string_view actor,
                                                const ConfigVarBeforeSave& before_save) {
  // Needs no control object: load and save both use `database`, and the retry and error rules are
  // those of the shared loop.
  return change_settings_config_var(
      database, name, value, before_save, [&](std::uint64_t revision, OpenNapSettings changed) {
        return save_open_nap_settings(database, revision, std::move(changed), actor);
      });
}

} // namespace kestrum
