/*
 * Builds a client's greeting as a list of encoded frames. A request turns the session's snapshot
 * into a viewer; viewer, environment and settings become the line values, and each line of the
 * text is expanded and then encoded on its own. The welcome frames go in front and the
 * contribution score line goes last. The coroutines take environment, viewer and log context by
 * reference, so the caller must keep them alive until the awaited call ends.
 */
#include "login/after_login/motd_greeting.hpp"

#include <fstream>
#include <utility>

#include <unistd.h>

#include "core/network_address.hpp"

#include "core/diagnostic_line.hpp"
#include "observability/counters.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_stats_snapshot.hpp"
#include "texts/protocol_text.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

// The lines of the text: cut at LF, a CR ending a line dropped, nothing after a final LF.
[[nodiscard]] std::vector<std::string_view> motd_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. For example "a\r\n\nb\n"
  // gives "a", an empty line and "b": the blank line in the middle is kept, while the last LF
  // leaves nothing to cut and ends the loop.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a further LF, end is npos and substr takes the whole rest; the break below then
    // stops before end + 1 could wrap to 0.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

[[nodiscard]] MotdContext motd_values(const MotdEnvironment& environment, const MotdViewer& viewer,
                                      const MotdSettingsView& settings,
                                      const std::optional<MotdServerStatistics>& statistics) {
  MotdContext values;
  values.statistics = statistics;
  values.level_number = user_level_number(viewer.level);
  values.user = viewer.user;
  values.server = environment.server_name;
  // The level's number doubles as the index into the names, so the set needs an entry for that
  // number.
  values.level = environment.level_names[user_level_number(viewer.level)];
  values.client = viewer.client;
  values.share_limits = settings.share_limits;
  values.console = environment.console_name;
  if (environment.activity_totals) {
    const MotdActivityTotals totals = environment.activity_totals();
    values.connections = totals.connections;
    values.transfers = totals.transfers;
    values.searches = totals.searches;
  }
  if (environment.process_memory) {
    // A memory figure that cannot be told is shown as 0 and does not hold back the greeting.
    values.memory = environment.process_memory().value_or(0);
  }
  values.speed = viewer.link_speed;
  return values;
}

// The score frame, or none (no service, no score, a job that did not complete, or a line
// that cannot be encoded; the last two logged).
boost::asio::awaitable<std::optional<protocol::SharedBytes>>
contribution_score_frame(const MotdEnvironment& environment, const MotdViewer& viewer,
                         const SessionLogContext& log_context) {
  if (!environment.contribution_score) {
    co_return std::nullopt;
  }
  // The job takes the name by value, so it gets a copy of its own and the viewer stays intact for
  // later use.
  std::string user = viewer.user;
  ContributionScoreOutcome outcome = co_await environment.contribution_score(std::move(user));
  if (!outcome) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "motd-score")
        .field("error_id", "join")
        .field("error", outcome.error())
        .emit();
    co_return std::nullopt;
  }
  // The outcome has two layers: the outer one says whether the job completed, the inner one
  // whether it found a score. A completed job without a score is a normal case and is not logged.
  if (!outcome->has_value()) {
    co_return std::nullopt;
  }
  const std::string text = render_contribution_score(environment.language, **outcome);
  auto frame = encode_motd_line(text, viewer.utf8, environment.max_payload);
  if (!frame) {
    DiagnosticLine line("KESTRUM_MOTD_LINE_DROPPED");
    add_log_context(line, log_context)
        .field("line", "contribution-score")
        .field("error", error_text(frame.error()))
        .emit();
    co_return std::nullopt;
  }
  co_return std::move(*frame);
}

} // namespace

MotdEnvironment motd_environment(const SessionRuntime& runtime) {
  MotdEnvironment environment;
  environment.server_name = runtime.server_name;
  environment.second_name = announced_server_name(runtime);
  if (environment.second_name.empty()) {
    environment.second_name = runtime.server_name;
  }
  environment.max_payload = runtime.max_payload;
  environment.language = runtime.language;
  environment.console_name = runtime.console_username.read();
  if (runtime.level_names) {
    environment.level_names = UserLevelNames::snapshot(*runtime.level_names);
  }
  environment.process_memory = [] { return current_process_memory_bytes(); };
  // The runtime outlives every greeting built from it.
  environment.server_statistics = [runtime = &runtime] { return build_server_stats(*runtime); };
  // The counts '>server stats' shows, read when the greeting is expanded; the runtime
  // holds the counters as long as it lives.
  if (const ActivityHistory* activity = runtime.activity.get()) {
    environment.activity_totals = [activity] {
      return MotdActivityTotals{.connections = count_since_start(activity->logins),
                                .transfers = count_since_start(activity->transfers),
                                .searches = count_since_start(activity->searches)};
    };
  }
  environment.contribution_score = runtime.contribution_score;
  return environment;
}

// Only the encoding value 1 counts as UTF-8; any other value makes the lines be encoded with utf8
// false.
MotdViewer motd_viewer_of(const SessionSnapshot& session) {
  return {.user = session.identity.name,
          .level = session.identity.level,
          .client = session.identity.client,
          .link_speed = session.identity.link_speed,
          .utf8 = session.identity.text_encoding == 1,
          .user_mode = session.identity.mode_mask};
}

std::optional<std::uint64_t> current_process_memory_bytes() {
  // statm: total program size, then the resident set, both in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t total_pages = 0;
  std::uint64_t resident_pages = 0;
  // A file that cannot be opened also makes these reads fail, so this one test covers both a
  // missing file and unreadable numbers.
  if (!(statm >> total_pages >> resident_pages)) {
    return std::nullopt;
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast below would turn into a huge factor, so it is
  // ruled out first. As an example, 2,560 resident pages of 4,096 bytes give 10,485,760 bytes.
  if (page_size <= 0) {
    return std::nullopt;
  }
  return resident_pages * static_cast<std::uint64_t>(page_size);
}

// Both dollar signs belong to the search, so "$users$" matches but a plain "users" in the text
// does not start the costly gathering. The first match is enough to decide.
bool motd_needs_server_statistics(std::string_view motd) {
  for (const std::string_view name : kMotdStatisticsNames) {
    std::string placeholder = "$";
    placeholder += name;
    placeholder += '$';
    if (motd.find(placeholder) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string render_contribution_score(ProtocolLanguage language, std::int64_t score_bytes) {
  std::string number;
  if (score_bytes >= 0) {
    // Shifting by 20 bits divides by 1,048,576, so 1,572,864 bytes give 1.
    number = format_with_thousands_commas(static_cast<std::uint64_t>(score_bytes) >> 20);
  } else {
    // The magnitude of the most negative value still fits an unsigned 64-bit number.
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(score_bytes);
    // Shifting the magnitude rounds towards zero: -1,572,864 bytes give 1, where shifting the
    // signed value would round down to -2.
    const std::uint64_t mebibytes = magnitude >> 20;
    // A deficit below one MiB would otherwise be shown as a negative zero.
    if (mebibytes == 0) {
      number = "0";
    } else {
      const std::string digits = format_with_thousands_commas(mebibytes);
      number = render_protocol_text(K::CONTRIBUTION_SCORE_NEGATIVE, language, {{"score", digits}});
    }
  }
  return render_protocol_text(K::CONTRIBUTION_SCORE_LINE, language, {{"score", number}});
}

std::vector<protocol::SharedBytes> render_motd_frames(std::string_view motd,
                                                      const MotdContext& values, bool utf8,
                                                      std::size_t max_payload,
                                                      const SessionLogContext& log_context) {
  std::vector<protocol::SharedBytes> frames;
  std::uint64_t number = 0;
  for (const std::string_view line : motd_lines(motd)) {
    ++number;
    const std::string rendered = expand_motd_line(values, line);
    // The emptiness check must come first, since front() on an empty string is undefined. An empty
    // line is no comment and goes on to be encoded.
    if (!rendered.empty() && rendered.front() == ';') {
      continue;
    }
    auto frame = encode_motd_line(rendered, utf8, max_payload);
    if (!frame) {
      DiagnosticLine dropped("KESTRUM_MOTD_LINE_DROPPED");
      add_log_context(dropped, log_context)
          .field("line", number)
          .field("error", error_text(frame.error()))
          .emit();
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_frames(const MotdEnvironment& environment, const MotdViewer& viewer,
                  const SessionLogContext& log_context) {
  std::vector<protocol::SharedBytes> frames;
  std::optional<MotdSettingsView> settings;
  if (environment.live_settings) {
    // Read once per greeting and kept locally, so the text searched for placeholders is the same
    // one that is expanded, even if the settings change while the statistics are awaited.
    settings = environment.live_settings();
  }
  if (settings && !settings->motd.empty()) {
    std::optional<MotdServerStatistics> statistics;
    if (environment.server_statistics && motd_needs_server_statistics(settings->motd)) {
      statistics = co_await environment.server_statistics();
    }
    const MotdContext values = motd_values(environment, viewer, *settings, statistics);
    frames = render_motd_frames(settings->motd, values, viewer.utf8, environment.max_payload,
                                log_context);
  }
  // Asked for outside the block above, so a client can get the score line even when there is no
  // message of the day.
  std::optional<protocol::SharedBytes> score =
      co_await contribution_score_frame(environment, viewer, log_context);
  if (score) {
    frames.push_back(std::move(*score));
  }
  co_return frames;
}

boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_reply(const MotdEnvironment& environment, const MotdViewer& viewer,
                 const SessionLogContext& log_context) {
  std::vector<protocol::SharedBytes> reply;
  // A set bit means the user has turned the message off. Returning here also avoids starting the
  // statistics and the score job.
  if ((viewer.user_mode & protocol::kUserModeMotd) != 0) {
    co_return reply;
  }
  auto welcome = build_login_welcome_frames(environment.server_name, environment.second_name,
                                            viewer.utf8, environment.max_payload);
  if (!welcome) {
    DiagnosticLine line("KESTRUM_MOTD_DEGRADED");
    add_log_context(line, log_context)
        .field("error_id", "version-server")
        .field("error", error_text(welcome.error()))
        .emit();
    // The reply is still empty here, so the client gets nothing at all, not MOTD lines without
    // their opening lines.
    co_return reply;
  }
  reply.push_back(welcome->version_line);
  reply.push_back(welcome->server_line);
  std::vector<protocol::SharedBytes> motd =
      co_await build_motd_frames(environment, viewer, log_context);
  for (protocol::SharedBytes& frame : motd) {
    reply.push_back(std::move(frame));
  }
  co_return reply;
}

boost::asio::awaitable<std::vector<protocol::SharedBytes>>
build_motd_request_reply(const MotdEnvironment& environment, const SessionRegistry& registry,
                         const SessionHandle& handle) {
  // One snapshot serves the whole reply: changes to the user during the awaits below do not show
  // in it.
  const std::optional<SessionSnapshot> session = registry.snapshot_by_session(handle);
  if (!session) {
    co_return std::vector<protocol::SharedBytes>{};
  }
  const MotdViewer viewer = motd_viewer_of(*session);
  const SessionLogContext log_context{session->identity.name, ip_address_text(session->address)};
  // Awaiting here keeps viewer and log_context, which are passed by reference, alive in this
  // coroutine's frame until the reply is complete.
  co_return co_await build_motd_reply(environment, viewer, log_context);
}

} // namespace kestrum
