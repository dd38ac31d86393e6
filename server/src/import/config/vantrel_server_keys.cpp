/*
 * Reads the server, login, console, search and limit keys of an INI document into value structs,
 * and applies some of those structs to runtime settings. The read functions check syntax and
 * ranges, keep absent keys either unset or at the base value, and record lines for later errors.
 * The apply functions take the settings by value, put in what was read, and check again against
 * the limits of this server, so a value can pass reading and still be refused there. Both halves
 * stop at the first error, and the caller then gets no partly changed settings.
 */
#include "import/config/vantrel_server_keys.hpp"

#include <algorithm>
#include <limits>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "import/readers/legacy_text.hpp"
#include "import/config/vantrel_config_values.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/names/printable_text.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

constexpr std::size_t kMaxPortWords = 8;
constexpr std::size_t kMaxLoginPassBytes = 1024;
// Kept as a signed 64-bit number because parsed INI integers are compared with it before they are
// narrowed to 32 bits.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The order is a contract: the index of a key here is the index of its label in role_names, which
// later replaces the role labels as a whole.
constexpr std::array<std::string_view, 6> kLevelKeys{"Leech", "User",  "Moderator",
                                                     "Admin", "Elite", "Console"};

// Counts ASCII digits only. The port reader uses it to tell plain junk, which it skips, from a
// word that might have been meant as a port.
bool holds_digit(std::string_view word) noexcept {
  return std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

bool holds_control_character(std::string_view text) noexcept {
  return !encoding::is_printable_utf8(text);
}

// Has three outcomes: an error for a bad name, an empty optional for an absent key, and the text
// otherwise. Callers therefore test the expected first and the optional inside it second.
std::expected<std::optional<std::string>, ConfigKeyError> read_user_name_key(const IniKey& key) {
  if (!key.present()) {
    return std::optional<std::string>{};
  }
  if (!validate_user_name(key.entry->value, true)) {
    return std::unexpected(key.error(Kind::InvalidUsername));
  }
  return std::optional<std::string>(key.entry->value);
}

// An absent key leaves the target untouched, so whatever the caller put there survives as the
// default. The cast loses nothing only while low and high fit Target, as with 0 to 255 for an
// 8-bit field; the caller has to choose them so.
template <class Target>
std::expected<void, ConfigKeyError> ranged_into(const IniKey& key, std::int64_t low,
                                                std::int64_t high, std::optional<Target>& target) {
  if (!key.present()) {
    return {};
  }
  const auto value = read_ini_ranged(key, low, high);
  if (!value) {
    return std::unexpected(value.error());
  }
  target = static_cast<Target>(*value);
  return {};
}

std::expected<void, ConfigKeyError> optional_flag_into(const IniKey& key,
                                                       std::optional<bool>& target) {
  const auto flag = read_ini_flag(key);
  if (!flag) {
    return std::unexpected(flag.error());
  }
  // Unlike ranged_into, this assigns the parsed optional as it is, so an empty result also
  // overwrites what the target held.
  target = *flag;
  return {};
}

std::expected<SearchLimitValues, ConfigKeyError>
read_search_keys(const IniDocument& document, const OpenNapRuntimeSettings& base) {
  // The initialiser is positional, so these entries must stay in the declaration order of the
  // struct. They preload the current settings, which is what absent keys fall back to.
  SearchLimitValues values{std::nullopt,
                           base.search_default_results,
                           base.search_owner_result_cap,
                           base.combined_query_rate_limit,
                           base.browse_max_results,
                           base.remote_browse_max_results,
                           base.remote_search_max_results,
                           base.remote_search_enabled};
  const auto server = [&](std::string_view name) { return find_key(document, "Server", name); };
  const IniKey def = server("DefSearchResults");
  const IniKey max = server("MaxSearchResults");
  std::optional<std::uint32_t> def_value;
  if (auto read = ranged_into(def, 1, kU32Max, def_value); !read) {
    return std::unexpected(read.error());
  }
  // The default is taken over only when both keys are present and equal: 100 and 100 give 100,
  // while 100 and 200 are refused with an error that points at DefSearchResults. One key alone is
  // still checked as it is read, but changes nothing. MaxSearchResults needs no range of its own
  // here, since equality ties it to a value already known to lie within 1 and the 32-bit maximum.
  if (max.present()) {
    const auto max_value = read_ini_integer(max);
    if (!max_value) {
      return std::unexpected(max_value.error());
    }
    if (def_value) {
      if (*max_value != static_cast<std::int64_t>(*def_value)) {
        return std::unexpected(max.error(Kind::DiffersFrom, def.name()));
      }
      values.default_results = *def_value;
      values.default_results_line = def.line();
    }
  }
  if (auto read = ranged_into(server("MaxSearchesPM"), 1, 20, values.query_rate); !read) {
    return std::unexpected(read.error());
  }
  std::optional<std::uint32_t> remote_max;
  if (auto read = ranged_into(server("MaxRemoteSearchResults"), 1, kU32Max, remote_max); !read) {
    return std::unexpected(read.error());
  }
  values.remote_max_results = remote_max.value_or(values.remote_max_results);
  std::optional<bool> remote_disabled;
  if (auto read = optional_flag_into(server("DisableRemoteSearch"), remote_disabled); !read) {
    return std::unexpected(read.error());
  }
  // The key says "disable" and the setting says "enabled", so the flag is inverted; an absent key
  // keeps the base.
  if (remote_disabled) {
    values.remote_search_enabled = !*remote_disabled;
  }
  const IniKey browse = server("MaxBrowseResults");
  const IniKey remote_browse = server("MaxRemoteBrowseResults");
  std::optional<std::uint32_t> browse_value;
  if (auto read = ranged_into(browse, 0, kU32Max, browse_value); !read) {
    return std::unexpected(read.error());
  }
  std::optional<std::uint32_t> remote_browse_value;
  if (remote_browse.present()) {
    const auto read = read_ini_u32(remote_browse);
    if (!read) {
      return std::unexpected(read.error());
    }
    remote_browse_value = *read;
  }
  // In the file 0 stands for no limit, which the settings express as an empty optional.
  // MaxRemoteBrowseResults takes effect only beside a present MaxBrowseResults; alone it is merely
  // parsed. With a local limit of 200, a remote 50 is kept, a remote 300 becomes empty, and a
  // remote 0 is refused because it would lift a limit that local browsing has.
  if (browse_value) {
    values.browse_limit = *browse_value == 0 ? std::nullopt : browse_value;
    if (remote_browse_value) {
      if (*browse_value != 0 && *remote_browse_value == 0) {
        return std::unexpected(remote_browse.error(Kind::ConflictsWith, browse.name()));
      }
      // A remote limit at or above the local one adds nothing; none means "as local".
      values.remote_browse_limit = (*browse_value != 0 && *remote_browse_value < *browse_value)
                                       ? remote_browse_value
                                       : std::nullopt;
    }
  }
  const IniKey restrict_key = find_key(document, "Other", "RestrictSearchResultPerUser");
  const IniKey cap_key = find_key(document, "Other", "MaxSearchResultPerUser");
  std::optional<bool> restricted;
  if (auto read = optional_flag_into(restrict_key, restricted); !read) {
    return std::unexpected(read.error());
  }
  if (cap_key.present()) {
    const auto cap = read_ini_integer(cap_key);
    if (!cap) {
      return std::unexpected(cap.error());
    }
    // Comparing the optional with true and false keeps three cases apart, as an absent restrict
    // key equals neither. Set, the cap must lie within 1 and the 32-bit maximum and is stored;
    // cleared, any stored cap is dropped; absent, the cap is parsed and the base value stays. The
    // range is checked only in the first case, so a cap of 0 is accepted while the restriction is
    // off.
    if (restricted == true) {
      if (*cap < 1 || *cap > kU32Max) {
        return std::unexpected(cap_key.error(Kind::OutOfRange));
      }
      values.owner_cap = static_cast<std::uint32_t>(*cap);
    } else if (restricted == false) {
      values.owner_cap.reset();
    }
  }
  return values;
}

// Fills the console account, the role labels and the announcement sender. Lines are stored next to
// the values because the apply step no longer has the document and needs them for its own errors.
std::expected<ConsoleValues, ConfigKeyError> read_console_keys(const IniDocument& document) {
  ConsoleValues values;
  const IniKey user = find_key(document, "Console", "User");
  auto name = read_user_name_key(user);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (*name) {
    // A second check on top of the user name rules. Text that CP932 cannot hold is reported as an
    // invalid user name, not under a kind of its own.
    switch (has_control_or_quote(**name)) {
    case TextClass::ControlCharacter:
      return std::unexpected(user.error(Kind::ControlCharacter));
    case TextClass::DoubleQuote:
      return std::unexpected(user.error(Kind::DoubleQuote));
    case TextClass::NotCp932:
      return std::unexpected(user.error(Kind::InvalidUsername));
    case TextClass::Acceptable:
      break;
    }
  }
  values.user = std::move(*name);
  values.user_line = user.line();
  const IniKey speed = find_key(document, "Console", "Speed");
  values.speed_line = speed.line();
  // The range here is what fits the 8-bit field. A speed of 200 passes this reader and is refused
  // later by apply_vantrel_console_settings, which stops at 10.
  if (auto read = ranged_into(speed, 0, 255, values.speed); !read) {
    return std::unexpected(read.error());
  }

  std::array<std::string, 6> names;
  std::vector<std::string> seen;
  bool all_present = true;
  // Labels are all or nothing: one missing level leaves role_names unset. The loop goes on after a
  // missing key all the same, so the labels that are present are still checked for empty text,
  // control characters and duplicates.
  for (std::size_t i = 0; i < kLevelKeys.size(); ++i) {
    const IniKey level = find_key(document, "Levels", kLevelKeys[i]);
    if (!level.present()) {
      all_present = false;
      continue;
    }
    // Keeps the line of the first level found in kLevelKeys order, as one line has to stand for
    // all six labels.
    values.levels_line = values.levels_line ? values.levels_line : level.line();
    const std::string& label = level.entry->value;
    if (label.empty()) {
      return std::unexpected(level.error(Kind::Empty));
    }
    if (holds_control_character(label)) {
      return std::unexpected(level.error(Kind::ControlCharacter));
    }
    // Duplicates are compared in lower case, so "Staff" and "STAFF" collide, while the label is
    // stored with the case it was written in.
    auto lowered = encoding::unicode_lowercase(label);
    if (std::ranges::find(seen, lowered) != seen.end()) {
      return std::unexpected(level.error(Kind::DuplicateName));
    }
    seen.push_back(std::move(lowered));
    names[i] = label;
  }
  if (all_present) {
    values.role_names = std::move(names);
  }

  const IniKey announce = find_key(document, "Announcements", "Enabled");
  const auto announce_off = read_ini_zero_only(announce);
  if (!announce_off) {
    return std::unexpected(announce_off.error());
  }
  // The key can only switch announcements off. Otherwise the field is left unset here, and the
  // apply step falls back to the current setting.
  if (*announce_off) {
    values.announcement_enabled = false;
  }
  const IniKey sender = find_key(document, "Announcements", "User");
  auto sender_name = read_user_name_key(sender);
  if (!sender_name) {
    return std::unexpected(sender_name.error());
  }
  values.announcement_sender = std::move(*sender_name);
  values.announcement_line = sender.line();
  return values;
}

} // namespace

// The key must be present, because the entry is dereferenced without a test. For "8888 0 8889" the
// result is the ports 8888 and 8889 with one word skipped.
std::expected<PortWords, ConfigKeyError> read_port_words(const IniKey& key) {
  std::vector<std::string_view> words;
  std::string_view rest = key.entry->value;
  for (;;) {
    // Splits at each single space, so two spaces in a row produce an empty word, which counts
    // towards the limit of eight. On the last word the search gives npos, and substr then takes
    // all that is left. An empty value still yields one word.
    const auto space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(space + 1);
  }
  if (words.size() > kMaxPortWords) {
    return std::unexpected(key.error(Kind::TooManyPortWords));
  }
  PortWords result;
  // A number from 1 to 65535 is a port and may appear once. Zero and words without a digit are
  // skipped and counted. Anything else is refused: 70000 is out of range, and a word that failed
  // to parse but holds a digit is ambiguous, so it is not silently dropped.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto number = parse_legacy_integer(words[i]);
    bool skipped = false;
    if (number) {
      if (*number < 0 || *number > 65535) {
        return std::unexpected(key.error(Kind::OutOfRange));
      }
      skipped = *number == 0;
      if (!skipped) {
        const auto port = static_cast<std::uint16_t>(*number);
        if (std::ranges::find(result.ports, port) != result.ports.end()) {
          return std::unexpected(key.error(Kind::DuplicatePort));
        }
        result.ports.push_back(port);
      }
    } else if (number.error() == LegacyIntegerError::TooLarge) {
      return std::unexpected(key.error(Kind::OutOfRange));
    } else if (holds_digit(words[i])) {
      return std::unexpected(key.error(Kind::AmbiguousPortWord));
    } else {
      skipped = true;
    }
    if (skipped) {
      // Later words may be dropped, but not the first: "0 8888" is an error although a usable port
      // follows.
      if (i == 0) {
        return std::unexpected(key.error(Kind::FirstPortWordDropped));
      }
      ++result.skipped;
    }
  }
  if (result.ports.empty()) {
    return std::unexpected(key.error(Kind::NoPortLeft));
  }
  return result;
}

// Endpoints need both Ports and SocketsInterface, so the port words are parsed first and held
// until the interface is known. Bad port words are an error even when no interface is given.
std::expected<ServerFrameValues, ConfigKeyError>
read_vantrel_server_frame(const IniDocument& document) {
  ServerFrameValues values;
  const auto server = [&](std::string_view name) { return find_key(document, "Server", name); };
  const IniKey ports = server("Ports");
  std::optional<PortWords> words;
  if (ports.present()) {
    auto read = read_port_words(ports);
    if (!read) {
      return std::unexpected(read.error());
    }
    words = std::move(*read);
  }
  if (const IniKey interface_key = server("SocketsInterface"); interface_key.present()) {
    IpAddress address = IpAddress::from_v4_number(0);
    if (!interface_key.entry->value.empty()) {
      const auto octets = parse_dotted_quad(interface_key.entry->value);
      if (!octets) {
        return std::unexpected(interface_key.error(Kind::NotIpv4Address));
      }
      // The first octet goes into the highest byte: the octets 1, 2, 3, 4 give 0x01020304. Each is
      // widened to 32 bits unsigned before it is shifted.
      address = IpAddress::from_v4_number(
          (std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) |
          (std::uint32_t{(*octets)[2]} << 8) | std::uint32_t{(*octets)[3]});
    }
    // Without Ports the interface alone changes nothing: the base endpoint stays.
    if (words) {
      values.endpoints.emplace();
      for (const auto port : words->ports) {
        values.endpoints->push_back(ListenerEndpoint{address, port});
      }
      values.skipped_port_words = words->skipped;
    }
  }
  const IniKey connections = server("MaxConnections");
  values.max_connections_line = connections.line();
  if (auto read = ranged_into(connections, 1, 65535, values.max_connections); !read) {
    return std::unexpected(read.error());
  }
  if (const IniKey timeout = server("TimeoutLogin"); timeout.present()) {
    const auto millis = read_ini_integer(timeout);
    if (!millis) {
      return std::unexpected(millis.error());
    }
    // The value is in milliseconds and must be whole seconds: 30000 passes, 1500 is refused as not
    // whole, and 999 as below one second. This test also stops negative numbers before the cast to
    // unsigned below.
    if (*millis < 1000) {
      return std::unexpected(timeout.error(Kind::BelowOneSecond));
    }
    if (*millis % 1000 != 0) {
      return std::unexpected(timeout.error(Kind::NotWholeSeconds));
    }
    values.login_timeout = SettingsDuration::from_millis(static_cast<std::uint64_t>(*millis));
  }
  if (const IniKey host = server("ReportHost"); host.present()) {
    switch (check_server_name(host.entry->value, 65535)) {
    case ServerNameCheck::Empty:
      return std::unexpected(host.error(Kind::Empty));
    case ServerNameCheck::ControlCharacter:
      return std::unexpected(host.error(Kind::ControlCharacter));
    case ServerNameCheck::Quote:
      return std::unexpected(host.error(Kind::DoubleQuote));
    case ServerNameCheck::NotCp932:
      return std::unexpected(host.error(Kind::NotRepresentableInCp932));
    case ServerNameCheck::FramesTooLarge:
      return std::unexpected(host.error(Kind::InvalidServerName));
    case ServerNameCheck::Accepted:
      break;
    }
    values.report_host = host.entry->value;
    values.report_host_line = host.line();
  }
  if (const IniKey language = server("Language"); language.present()) {
    // The match is exact and case-sensitive, so "Japanese" is refused as unknown. An absent key
    // leaves the locale field alone.
    if (language.entry->value == "japanese") {
      values.locale = ProtocolLocale::Japanese;
    } else if (language.entry->value == "english") {
      values.locale = ProtocolLocale::English;
    } else {
      return std::unexpected(language.error(Kind::UnknownLanguage));
    }
  }
  return values;
}

// Keys are read in a fixed order, so with several bad values the one read first is reported. The
// console and search groups come from their own helpers.
std::expected<LoginKeyValues, ConfigKeyError>
read_vantrel_login_keys(const IniDocument& document, const OpenNapRuntimeSettings& base) {
  LoginKeyValues values;
  const auto server = [&](std::string_view name) { return find_key(document, "Server", name); };
  std::optional<bool> registered_only;
  std::optional<bool> noregist_leech;
  if (auto read = optional_flag_into(server("NetworkHub"), values.hub_mode); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = optional_flag_into(server("RegisteredOnly"), registered_only); !read) {
    return std::unexpected(read.error());
  }
  // Decided only when both keys are present. Hub mode admits unregistered users whatever
  // RegisteredOnly says; without it, RegisteredOnly 1 gives false and 0 gives true.
  if (values.hub_mode && registered_only) {
    values.allow_unregistered = *values.hub_mode || !*registered_only;
  }
  if (auto read = optional_flag_into(server("NoregistLeech"), noregist_leech); !read) {
    return std::unexpected(read.error());
  }
  if (noregist_leech) {
    values.unregistered_level = *noregist_leech ? UserLevel::Leech : UserLevel::User;
  }
  // The result is used only for its error: the key has no field to fill, but a value that cannot
  // be honoured must stop the import.
  if (const auto check = read_ini_zero_only(server("CheckLoginPass")); !check) {
    return std::unexpected(check.error());
  }
  if (const IniKey pass = server("LoginPass"); pass.present()) {
    const std::string& text = pass.entry->value;
    values.login_pass_line = pass.line();
    // Allows the bytes 0x21 to 0x7e, so spaces and non-ASCII text are refused. The pair of bounds
    // works whether char is signed or not. Empty text passes this test and is later left unset,
    // though its line is recorded.
    if (!std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; })) {
      return std::unexpected(pass.error(Kind::NotGraphicAscii));
    }
    if (text.find('"') != std::string::npos) {
      return std::unexpected(pass.error(Kind::DoubleQuote));
    }
    if (text.size() > kMaxLoginPassBytes) {
      return std::unexpected(pass.error(Kind::InvalidPassword));
    }
    if (!text.empty()) {
      values.login_pass = text;
    }
  }
  auto console = read_console_keys(document);
  if (!console) {
    return std::unexpected(console.error());
  }
  // This move replaces the whole console struct, so it has to come before the login notice fields
  // of that struct are filled in below.
  values.console = std::move(*console);
  const IniKey login_im = find_key(document, "Other", "LoginIMEnabled");
  const auto login_im_off = read_ini_zero_only(login_im);
  if (!login_im_off) {
    return std::unexpected(login_im_off.error());
  }
  // One zero switches off both the login message and the console login notice; neither is switched
  // on here.
  if (*login_im_off) {
    values.login_im_enabled = false;
    values.console.login_notice_enabled = false;
  }
  const IniKey im_user = find_key(document, "Other", "LoginIMUser");
  auto im_sender = read_user_name_key(im_user);
  if (!im_sender) {
    return std::unexpected(im_sender.error());
  }
  values.console.login_notice_sender = std::move(*im_sender);
  values.console.login_notice_line = im_user.line();
  auto search = read_search_keys(document, base);
  if (!search) {
    return std::unexpected(search.error());
  }
  values.search = *search;
  return values;
}

// All fields start from the base settings, so an absent key keeps the current value. Lines are
// recorded for the keys that apply_server_limits may refuse.
std::expected<ServerLimitValues, ConfigKeyError>
read_vantrel_server_limits(const IniDocument& document, const OpenNapRuntimeSettings& base) {
  ServerLimitValues values;
  values.stats_seconds = base.stats_push_secs;
  values.max_accept = base.new_logins_per_minute;
  values.max_ignore = base.max_ignore_list_entries;
  values.max_clones = base.max_connections_per_ip;
  values.max_hotlist = base.max_hotlist_entries;
  values.reconnect_delay = base.reconnect_cooldown_enabled;
  values.version_check = base.update_check_enabled;
  values.leech_history = base.leech_history_persistence;
  const auto server = [&](std::string_view name) { return find_key(document, "Server", name); };

  if (const IniKey stats = server("Stats"); stats.present()) {
    const auto millis = read_ini_integer(stats);
    if (!millis) {
      return std::unexpected(millis.error());
    }
    // Whole seconds, rounded up; the earlier server accepted intervals this server
    // cannot push at, which fall back rather than fail the import.
    const std::int64_t seconds = *millis / 1000 + (*millis % 1000 > 0 ? 1 : 0);
    // The bounds apply to the rounded seconds: 14001 ms becomes 15 and is accepted, while 14000 ms
    // stays 14 and 300001 ms becomes 301, and both keep the base interval. The rounding adds the
    // extra second after the division, so it cannot overflow near the 64-bit maximum. A negative
    // value also ends in the fallback and is no error.
    if (seconds >= 15 && seconds <= 300) {
      values.stats_seconds = static_cast<std::uint64_t>(seconds);
    } else {
      DiagnosticLine("KESTRUM_VANTREL_IMPORT_DEGRADED")
          .field("error_id", "stats-out-of-range")
          .emit();
    }
  }
  std::optional<std::uint16_t> number;
  const IniKey accept = server("MaxAccept");
  if (auto read = ranged_into(accept, 0, 65535, number); !read) {
    return std::unexpected(read.error());
  }
  values.max_accept = number.value_or(values.max_accept);
  if (auto read = read_ini_flag_into(server("ReconnectDelay"), values.reconnect_delay); !read) {
    return std::unexpected(read.error());
  }
  // The scratch variable is shared by several keys, and ranged_into does not touch it for an
  // absent key. Without this reset a missing MaxIgnoreList would take over the number read for
  // MaxAccept.
  number.reset();
  const IniKey ignore = server("MaxIgnoreList");
  values.max_ignore_line = ignore.line();
  if (auto read = ranged_into(ignore, 0, 256, number); !read) {
    return std::unexpected(read.error());
  }
  values.max_ignore = number.value_or(values.max_ignore);
  number.reset();
  const IniKey clones = server("MaxClones");
  values.max_clones_line = clones.line();
  // The reader admits any 16-bit number, but apply_server_limits refuses more than 256, so 300
  // fails there and not here.
  if (auto read = ranged_into(clones, 0, 65535, number); !read) {
    return std::unexpected(read.error());
  }
  values.max_clones = number.value_or(values.max_clones);
  const IniKey hotlist = server("MaxHotList");
  values.max_hotlist_line = hotlist.line();
  if (hotlist.present()) {
    const auto read = read_ini_ranged(hotlist, 0, std::numeric_limits<std::int64_t>::max());
    if (!read) {
      return std::unexpected(read.error());
    }
    // The earlier server treated an over-long hot list as unlimited; 0 is the closest
    // this server has.
    values.hotlist_clamped = *read > 256;
    // 256 is kept as it is, while 257 sets the clamped mark and becomes 0. The narrowing cast is
    // reached only for values up to 256, so it loses nothing.
    values.max_hotlist = values.hotlist_clamped ? 0 : static_cast<std::uint16_t>(*read);
  }
  const IniKey version = server("VersionCheck");
  values.version_check_line = version.line();
  if (auto read = read_ini_flag_into(version, values.version_check); !read) {
    return std::unexpected(read.error());
  }
  // The key is the negation of the setting, so the variable is seeded with the negated base and
  // negated back after the read. If the read leaves it alone, the two negations cancel and the
  // base value returns.
  bool no_save_leech = !values.leech_history;
  if (auto read = read_ini_flag_into(server("NoSaveLeech"), no_save_leech); !read) {
    return std::unexpected(read.error());
  }
  values.leech_history = !no_save_leech;
  return values;
}

std::expected<LinkAndKeyLoginValues, ConfigKeyError>
read_vantrel_link_and_key_login(const IniDocument& document) {
  LinkAndKeyLoginValues values;
  if (auto read = optional_flag_into(find_key(document, "Server", "SyncRegistered"),
                                     values.sync_registered);
      !read) {
    return std::unexpected(read.error());
  }
  if (auto read = optional_flag_into(find_key(document, "Server", "SyncBans"), values.sync_bans);
      !read) {
    return std::unexpected(read.error());
  }
  if (auto read = optional_flag_into(find_key(document, "Servers", "AcceptRemoteUserRegistrations"),
                                     values.accept_remote_users);
      !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_ini_flag_into(find_key(document, "Other7", "TarnID_Enable"),
                                     values.key_login_enabled);
      !read) {
    return std::unexpected(read.error());
  }
  if (const IniKey key = find_key(document, "Other7", "TarnID_Key"); key.present()) {
    auto text = read_plain_text_value(key.name(), *key.entry);
    if (!text) {
      return std::unexpected(text.error());
    }
    // An empty key text counts as not given, so the field is not overwritten with an empty string.
    if (!text->empty()) {
      values.key_login_key = std::move(*text);
    }
  }
  return values;
}

// Each setter takes the settings by value and hands them back only on success, so they are moved
// in and reassigned before the next read. After a failure the moved settings are gone and the
// caller receives the error alone.
std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_console_settings(const ConsoleValues& values, OpenNapRuntimeSettings settings) {
  // Copied out before the settings are moved, as reading a member in the same call that moves them
  // away could see an emptied string. The sender, body and notice texts below are copied for the
  // same reason.
  const std::string user = values.user.value_or(settings.console_username);
  auto named = apply_console_username(std::move(settings), user);
  if (!named) {
    return rejected_by_kestrum("Console", "User", values.user_line);
  }
  settings = std::move(*named);
  const std::uint8_t speed = values.speed.value_or(settings.console_speed);
  // Also tests the current speed when the key was absent, since the fallback is already merged in.
  if (speed > 10) {
    return std::unexpected(
        config_key_error("Console", "Speed", values.speed_line, Kind::OutOfRange));
  }
  settings.console_speed = speed;
  RoleDisplayNames labels = settings.role_display_names;
  if (values.role_names) {
    labels.labels = *values.role_names;
  }
  auto labelled = apply_role_display_names(std::move(settings), std::move(labels));
  if (!labelled) {
    // The setter judges the labels together, so its refusal is reported under Leech, with the line
    // of the first level key present.
    return rejected_by_kestrum("Levels", "Leech", values.levels_line);
  }
  settings = std::move(*labelled);
  const bool announce = values.announcement_enabled.value_or(settings.announcement_enabled);
  const std::string sender = values.announcement_sender.value_or(settings.announcement_sender);
  const std::string body = settings.announcement_body;
  // Interval, deliveries and body have no key in this import. They are passed through unchanged
  // because the setter takes the announcement settings as one group.
  const auto interval = settings.announcement_interval_days;
  const auto deliveries = settings.announcement_max_deliveries;
  auto announced = apply_announcement_settings(std::move(settings), announce, interval, deliveries,
                                               sender, body);
  if (!announced) {
    return rejected_by_kestrum("Announcements", "User", values.announcement_line);
  }
  settings = std::move(*announced);
  const bool notice = values.login_notice_enabled.value_or(settings.login_notice_enabled);
  const std::string notice_sender =
      values.login_notice_sender.value_or(settings.login_message_sender);
  const std::string notice_body = settings.login_notice_body;
  auto noticed = apply_login_notice(std::move(settings), notice, notice_sender, notice_body);
  if (!noticed) {
    return rejected_by_kestrum("Other", "LoginIMUser", values.login_notice_line);
  }
  return std::move(*noticed);
}

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_search_limits(const SearchLimitValues& values, OpenNapRuntimeSettings settings) {
  const auto zero = [](const std::optional<std::uint32_t>& value) { return value && *value == 0; };
  // An empty optional means no limit and passes, but an explicit 0 is refused. The checks run
  // before any assignment, and the fields below are written directly without a setter, so this
  // test guards them. Whichever value fails, the error names DefSearchResults and its line.
  if (values.default_results == 0 || zero(values.owner_cap) || values.remote_max_results == 0 ||
      zero(values.remote_browse_limit) || zero(values.browse_limit) ||
      (values.query_rate && (*values.query_rate < 1 || *values.query_rate > 20))) {
    return rejected_by_kestrum("Server", "DefSearchResults", values.default_results_line);
  }
  settings.search_default_results = values.default_results;
  settings.search_owner_result_cap = values.owner_cap;
  settings.combined_query_rate_limit = values.query_rate;
  settings.browse_max_results = values.browse_limit;
  settings.remote_browse_max_results = values.remote_browse_limit;
  settings.remote_search_max_results = values.remote_max_results;
  settings.remote_search_enabled = values.remote_search_enabled;
  return settings;
}

std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_server_limits(const ServerLimitValues& values, OpenNapRuntimeSettings settings) {
  settings.stats_push_secs = values.stats_seconds;
  settings.new_logins_per_minute = values.max_accept;
  settings.reconnect_cooldown_enabled = values.reconnect_delay;
  if (values.max_ignore > 256) {
    return rejected_by_kestrum("Server", "MaxIgnoreList", values.max_ignore_line);
  }
  settings.max_ignore_list_entries = values.max_ignore;
  // MaxClones gets an out-of-range error because its reader lets larger numbers through; the
  // readers of the two neighbouring limits already hold them to 256.
  if (values.max_clones > 256) {
    return std::unexpected(
        config_key_error("Server", "MaxClones", values.max_clones_line, Kind::OutOfRange));
  }
  settings.max_connections_per_ip = values.max_clones;
  if (values.max_hotlist > 256) {
    return rejected_by_kestrum("Server", "MaxHotList", values.max_hotlist_line);
  }
  settings.max_hotlist_entries = values.max_hotlist;
  // The update check endpoint is not imported. It is copied before the settings move and given
  // back unchanged, because the setter wants the switch and the endpoint together.
  const std::string endpoint = settings.update_check_endpoint;
  auto checked = apply_update_check_settings(std::move(settings), values.version_check, endpoint);
  if (!checked) {
    return rejected_by_kestrum("Server", "VersionCheck", values.version_check_line);
  }
  // Written to the returned settings, since the parameter was moved from in the call above.
  checked->leech_history_persistence = values.leech_history;
  return std::move(*checked);
}

} // namespace kestrum
