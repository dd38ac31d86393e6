#pragma once

// The server, login, console and search keys of the earlier server's configuration
// ([Server], [Servers], [Console] User and Speed, [Levels], [Announcements], [Other]
// login notice and per-user search cap, [Other7]) and the appliers that write them into
// the settings record being built.
//
// Readers give what the file says (absent keys as none, or as the base value where the
// record says so); appliers check the combinations the settings model requires. Every
// failure is one ConfigKeyError. Pure, except that read_vantrel_server_limits writes one
// diagnostic line when [Server] Stats falls back.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/user_level.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"
#include "import/config/vantrel_ini_keys.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// [Server] Ports: the ports in word order and how many words were skipped.
struct PortWords {
  std::vector<std::uint16_t> ports;
  std::uint64_t skipped = 0;
  friend bool operator==(const PortWords&, const PortWords&) = default;
};

// Words are cut at every single space (two spaces make an empty word); at most 8. A
// number 1..65535 is a port (repeats refused), 0 is skipped, a word without digits is
// skipped, a word with digits that is no decimal number is refused; the first word may
// not be skipped, and some port must remain. `key` must be present.
[[nodiscard]] std::expected<PortWords, ConfigKeyError> read_port_words(const IniKey& key);

// The [Server] keys read before the base record exists.
struct ServerFrameValues {
  std::optional<std::vector<ListenerEndpoint>> endpoints; // Ports together with SocketsInterface
  std::uint64_t skipped_port_words = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_connections_line;
  std::optional<SettingsDuration> login_timeout;
  std::optional<std::string> report_host;
  std::optional<std::uint64_t> report_host_line;
  std::optional<ProtocolLocale> locale;
};

// Ports, SocketsInterface, MaxConnections, TimeoutLogin, ReportHost, Language.
[[nodiscard]] std::expected<ServerFrameValues, ConfigKeyError>
read_vantrel_server_frame(const IniDocument& document);

struct ConsoleValues {
  std::optional<std::string> user;
  std::optional<std::uint64_t> user_line;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint64_t> speed_line;
  std::optional<std::array<std::string, 6>> role_names; // all six Levels keys present
  std::optional<std::uint64_t> levels_line;             // of the first present Levels key
  std::optional<bool> announcement_enabled;             // only "0" is read
  std::optional<std::string> announcement_sender;
  std::optional<std::uint64_t> announcement_line;
  std::optional<bool> login_notice_enabled; // only "0" is read
  std::optional<std::string> login_notice_sender;
  std::optional<std::uint64_t> login_notice_line;
};

// Final search values, the base where the file does not set them.
struct SearchLimitValues {
  std::optional<std::uint64_t> default_results_line; // when both search-result keys are present
  std::uint32_t default_results = 0;
  std::optional<std::uint32_t> owner_cap;
  std::optional<std::uint32_t> query_rate;
  std::optional<std::uint32_t> browse_limit;
  std::optional<std::uint32_t> remote_browse_limit;
  std::uint32_t remote_max_results = 0;
  bool remote_search_enabled = true;
};

// The login, console and search keys (the fourth step of the configuration import).
struct LoginKeyValues {
  std::optional<bool> hub_mode;                // [Server] NetworkHub
  std::optional<bool> allow_unregistered;      // NetworkHub with RegisteredOnly
  std::optional<UserLevel> unregistered_level; // NoregistLeech
  std::optional<std::uint64_t> login_pass_line;
  std::optional<std::string> login_pass; // a non-empty password; never logged
  std::optional<bool> login_im_enabled;  // [Other] LoginIMEnabled, only "0"
  ConsoleValues console;
  SearchLimitValues search;
};

[[nodiscard]] std::expected<LoginKeyValues, ConfigKeyError>
read_vantrel_login_keys(const IniDocument& document, const OpenNapRuntimeSettings& base);

struct ServerLimitValues {
  std::optional<std::uint64_t> max_ignore_line;
  std::optional<std::uint64_t> max_clones_line;
  std::optional<std::uint64_t> max_hotlist_line;
  std::optional<std::uint64_t> version_check_line;
  std::uint64_t stats_seconds = 0;
  std::uint16_t max_accept = 0;
  std::uint16_t max_ignore = 0;
  std::uint16_t max_clones = 0;
  std::uint16_t max_hotlist = 0;
  bool reconnect_delay = false;
  bool hotlist_clamped = false;
  bool version_check = false;
  bool leech_history = false;
};

// Stats, MaxAccept, ReconnectDelay, MaxIgnoreList, MaxClones, MaxHotList, VersionCheck,
// NoSaveLeech. A Stats interval outside 15..300 seconds keeps the base and writes
// "KESTRUM_VANTREL_IMPORT_DEGRADED error_id=stats-out-of-range"; a MaxHotList above 256
// becomes 0 with the clamp flag set.
[[nodiscard]] std::expected<ServerLimitValues, ConfigKeyError>
read_vantrel_server_limits(const IniDocument& document, const OpenNapRuntimeSettings& base);

// The link flags and key login ([Server] SyncRegistered, SyncBans, [Servers]
// AcceptRemoteUserRegistrations, [Other7]).
struct LinkAndKeyLoginValues {
  std::optional<bool> sync_registered;
  std::optional<bool> sync_bans;
  std::optional<bool> accept_remote_users;
  bool key_login_enabled = false;
  std::optional<std::string> key_login_key; // a secret of the earlier product; never logged
};

[[nodiscard]] std::expected<LinkAndKeyLoginValues, ConfigKeyError>
read_vantrel_link_and_key_login(const IniDocument& document);

// Console user, speed (at most 10), role names, announcement and login notice, in this
// order, each through its settings setter.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_console_settings(const ConsoleValues& values, OpenNapRuntimeSettings settings);

// The seven search members; a zero count or a rate outside 1..20 is refused on
// [Server] DefSearchResults.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_search_limits(const SearchLimitValues& values, OpenNapRuntimeSettings settings);

// The server limits, update check and leech history.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_server_limits(const ServerLimitValues& values, OpenNapRuntimeSettings settings);

} // namespace kestrum
