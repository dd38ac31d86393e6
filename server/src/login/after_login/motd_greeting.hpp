#pragma once

// The greeting of a client: what it receives when its login is accepted and whenever it
// asks for the message of the day. A greeting is a list of complete frames:
//
//   login acknowledgement (type 3)      at login only
//   version line (type 621)
//   "server:" line (type 621)
//   one MOTD line (type 621) per line of the message of the day, in text order
//   the contribution score line (type 621), when the backup-storage service gives one
//
// The first three are the login welcome frames (login_welcome.hpp); the MOTD lines are
// the runtime setting `motd` cut at LF (a CR before the LF dropped, no extra line after
// a final LF), each expanded with the user's values (server_motd.hpp) and left out when
// the expanded line starts with ";" (a comment). A session whose user-mode mask has the
// MOTD bit gets no MOTD lines and no score line.
//
// The server statistics (users, files, gigabytes, servers and their averages) cost a
// walk over the whole network, so they are gathered only when the text names one of the
// 17 statistics placeholders, and then once per greeting.
//
// Failures never end the session; each narrows the result and is logged with the
// session's log context:
//   welcome frames cannot be built (MOTD request)
//       "KESTRUM_MOTD_DEGRADED user= ip= error_id=version-server error=<text>", no reply
//   a line cannot be encoded
//       "KESTRUM_MOTD_LINE_DROPPED user= ip= line=<number> error=<text>", line left out
//   the score job did not complete
//       "KESTRUM_VWB_BACKUP_DEGRADED stage=motd-score error_id=join error=<text>"
//   the score line cannot be encoded
//       "KESTRUM_MOTD_LINE_DROPPED user= ip= line=contribution-score error=<text>"
// Live settings that cannot be read, an empty message of the day and an absent score
// simply give no lines.
//
// What the greeting reads of the session runtime comes in through MotdEnvironment, a
// plain value of copies and callables built by the runtime for one greeting; it must
// outlive the awaited operation. The operations keep no state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_log_context.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text_catalogue.hpp"
#include "texts/server_motd.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {

class SessionRegistry;
struct SessionRuntime;

// The placeholders whose values are server statistics, in the order they are looked for.
inline constexpr std::array<std::string_view, 17> kMotdStatisticsNames{
    "maxusers", "maxusers_total", "users",  "users_local",    "files",        "files_local",
    "files_ex", "files_local_ex", "gb",     "gb_ex",          "gb_local",     "gb_local_ex",
    "servers",  "avgfiles",       "avggig", "avgfiles_local", "avggig_local",
};

// Whether `motd` names one of the statistics placeholders between two "$".
[[nodiscard]] bool motd_needs_server_statistics(std::string_view motd);

// What the live settings give the greeting: the message of the day and the three share
// limit texts (minimum share, minimum share size, maximum share).
struct MotdSettingsView {
  std::string motd;
  std::array<std::string, 3> share_limits;
};

// The three totals of the runtime's activity counters, each the count since start (the
// completed minutes and the current one, saturating): logins, accepted transfers and
// started searches.
struct MotdActivityTotals {
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
};

// The end of the contribution-score job: the score in bytes or none (feature off, or the
// computation found nothing), or, when the job did not complete (cancelled, threw), the
// text of why.
using ContributionScoreOutcome = std::expected<std::optional<std::int64_t>, std::string>;

struct MotdEnvironment {
  std::string server_name;
  std::string second_name; // the server name again when there is no second name
  std::size_t max_payload = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::string console_name;
  LevelNameSet level_names = default_level_names();

  // The live settings; none when the runtime has none or they cannot be read. Empty:
  // none.
  std::function<std::optional<MotdSettingsView>()> live_settings;
  // Gathers the server statistics; awaited only when the text needs them. Empty: the
  // statistics count as absent.
  std::function<boost::asio::awaitable<MotdServerStatistics>()> server_statistics;
  // The totals of the shared statistics record; empty without one (all zero).
  std::function<MotdActivityTotals()> activity_totals;
  // The process memory figure in bytes; empty or none when it cannot be told.
  std::function<std::optional<std::uint64_t>()> process_memory;
  // Runs the backup-storage service's score job for a user name on the blocking-work
  // pool and awaits its end. Empty when the runtime has no backup-storage service.
  std::function<boost::asio::awaitable<ContributionScoreOutcome>(std::string user)>
      contribution_score;
};

// The session values the greeting reads (from the session's snapshot).
struct MotdViewer {
  std::string user;
  UserLevel level = UserLevel::User;
  std::string client;
  std::uint8_t link_speed = 0;
  bool utf8 = true;
  std::uint64_t user_mode = 0;
};

// The environment of `runtime` as far as the runtime record holds it: the server name,
// the second name (the display name, the server name while there is none), the maximum
// payload, the language, the console user name, the level names and the process memory
// figure, the server statistics (server_queries/server_stats_snapshot.hpp) and the
// activity totals (the runtime's activity counters; left empty without them), both
// reading `runtime`, which must outlive the environment, and the runtime's score job.
// The live settings are left empty for the caller to plug in.
[[nodiscard]] MotdEnvironment motd_environment(const SessionRuntime& runtime);

// The greeting's view of a session snapshot.
[[nodiscard]] MotdViewer motd_viewer_of(const SessionSnapshot& session);

// The memory the server process uses, in bytes (its resident set); none when the
// operating system does not tell. Reads a file of the process information system.
[[nodiscard]] std::optional<std::uint64_t> current_process_memory_bytes();

// The score text of `score_bytes`: CONTRIBUTION_SCORE_LINE with the score in MiB
// (rounded towards zero, comma-grouped); a negative score of at least one MiB is
// wrapped in CONTRIBUTION_SCORE_NEGATIVE, a smaller one shows a plain "0".
[[nodiscard]] std::string render_contribution_score(ProtocolLanguage language,
                                                    std::int64_t score_bytes);

// The MOTD line frames of `motd` expanded with `values` (the numbering of dropped lines
// in the log starts at 1).
[[nodiscard]] std::vector<protocol::SharedBytes>
render_motd_frames(std::string_view motd, const MotdContext& values, bool utf8,
                   std::size_t max_payload, const SessionLogContext& log_context);

// The MOTD line frames and the score frame of one greeting, in that order.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_frames(const MotdEnvironment& environment, const MotdViewer& viewer,
                  const SessionLogContext& log_context);

// The reply to a MOTD request: empty for a session with the MOTD bit or when the welcome
// frames cannot be built (logged); else the version line, the "server:" line, then the
// frames of build_motd_frames. The acknowledgement is never sent again.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_reply(const MotdEnvironment& environment, const MotdViewer& viewer,
                 const SessionLogContext& log_context);

// The reply to the MOTD request of the session `handle`: build_motd_reply for its live
// snapshot, with its log context; nothing when the session is gone.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_request_reply(const MotdEnvironment& environment, const SessionRegistry& registry,
                         const SessionHandle& handle);

} // namespace kestrum
