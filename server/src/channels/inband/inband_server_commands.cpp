// Rows 18 to 20 of the in-band chain: ">server" (or ">s"). Nine sub-commands are queries
// answered here as lines of "Server" messages; the control words run the event of the
// protocol message they stand for; any other word is an unknown server command. The
// link layer is asked through the runtime's LinkQueryService, held only while one of its
// operations is awaited.

#include <algorithm>
#include <chrono>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "channels/inband/inband_context.hpp"
#include "channels/inband/inband_server_queries.hpp"
#include "commands/inband_command_words.hpp"
#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "core/saturating_count.hpp"
#include "core/unix_time.hpp"
#include "core/wildcard_pattern.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/unicode_case.hpp"
#include "observability/counters.hpp"
#include "observability/server_stats_reply.hpp"
#include "persistence/links/linked_server_rows.hpp"
#include "persistence/links/linked_server_values.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/session/user_ping.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_forms.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Start time carried in a ping, cut to the low 32 bits because the ping frame holds a 32-bit
// value. It comes from the steady clock, so it only means something when compared with a later
// reading in this process, and it wraps after about 49.7 days.
std::uint64_t ping_start_ms() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const auto low = static_cast<std::uint64_t>(now) & 0xFFFFFFFFULL;
  // Zero is never returned: a reading of 4294967296 ms has low bits 0 and becomes 1, while
  // 4294967301 gives 5.
  return low == 0 ? 1 : low;
}

// The sub-commands the requester's level does not reach beyond Moderator.
bool query_permitted(const InbandContext& context, std::string_view word) {
  // These words need more than the Moderator level that offer_server_command demands of the whole
  // family. A new query word falls through to true below, so it is open to Moderators unless it
  // gets its own test here.
  if (word == "ts") {
    return context.at_least(UserLevel::Admin);
  }
  if (word == "list") {
    return context.at_least(UserLevel::Elite);
  }
  return true;
}

// Splits on the space and on the bytes from tab to carriage return (9 to 13). Runs of them count
// as one separator, so "  a\t b " gives "a" and "b", and blank text gives an empty list, which the
// ping query treats as missing arguments.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) {
      ++at;
    }
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) {
      ++at;
    }
    // Trailing white space leaves start at the end of the text with nothing after it; this test
    // keeps an empty word out of the list.
    if (at > start) {
      words.emplace_back(text.substr(start, at - start));
    }
  }
  return words;
}

// A ping to `console_user` (here or behind a link) in its ping-all form: the console
// pongs the requester with the channel and the start time, and that pong comes back as
// the channel's "Server Pong" line. Skipped silently when the user cannot be found or the
// frame cannot be built.
boost::asio::awaitable<void> send_console_ping(const InbandContext& context,
                                               const std::string& console_user,
                                               const ChannelPingRequest& ping) {
  if (!context.runtime.egress) {
    co_return;
  }
  const std::optional<ResolvedUser> target =
      resolve_user_location(*context.runtime.egress, console_user);
  if (!target) {
    co_return;
  }
  // The names are written for the console user who receives the ping, whose encoding may differ
  // from the requester's. Strict encoding gives up on a name that does not fit instead of sending
  // an altered one.
  const bool utf8 = target->text_encoding == 1;
  const auto requester = protocol::encode_session_text_strict(utf8, ping.requester);
  const auto channel = protocol::encode_session_text_strict(utf8, ping.channel);
  if (!requester || !channel) {
    co_return;
  }
  // The narrowing loses nothing, as ping_start_ms has already kept only the low 32 bits.
  std::optional<protocol::Frame> frame = protocol::encode_pingall_request(
      *requester, *channel, static_cast<std::uint32_t>(ping.start_ms));
  if (!frame) {
    co_return;
  }
  (void)co_await deliver_frames_to_location(*context.runtime.egress, target->user.location,
                                            std::move(*frame));
}

// Pings the servers whose name or alias matches one of the wildcard patterns and returns their
// names, this server first and then the linked ones in report order. One ChannelPingRequest, with
// one start time, is shared by every ping of the command.
boost::asio::awaitable<std::vector<std::string>> ping_lines(InbandContext& context,
                                                            const std::string& display,
                                                            const std::vector<std::string>& targets) {
  const ChannelPingRequest ping{context.request.requester.identity.name, display, ping_start_ms()};
  std::vector<LinkedServerReport> linked;
  // The service is fetched anew for each use and released when the block ends, so it is not kept
  // alive across the console pings. If it is gone by a later step, that step is skipped and the
  // rest carries on with what was already read.
  if (std::shared_ptr<LinkQueryService> links = link_query_service(context.runtime)) {
    linked = co_await links->linked_servers();
  }
  const auto matches = [&](std::string_view name, std::string_view alias) {
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& pattern) {
      // An empty alias is not tested, so a pattern that also matches empty text cannot select a
      // server through an alias it does not have.
      return matches_wildcard_pattern(name, pattern) ||
             (!alias.empty() && matches_wildcard_pattern(alias, pattern));
    });
  };
  std::vector<std::string> pinged;
  if (matches(context.runtime.server_name, announced_server_name(context.runtime))) {
    co_await send_console_ping(context, context.runtime.console_username.read(), ping);
    // The name is listed whether or not the console could be reached, since send_console_ping
    // reports nothing back.
    pinged.push_back(context.runtime.server_name);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (std::shared_ptr<LinkQueryService> links = link_query_service(context.runtime)) {
    pairs = co_await links->linked_server_pairs();
  }
  for (const LinkedServerReport& server : linked) {
    if (!matches(server.name, server.alias)) {
      continue;
    }
    // Each pair holds a server name and its console user. The pairs are read in a later await than
    // the reports, so the two lists may differ; a server without a pair has nobody to ping and is
    // left out of the result.
    const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                   [&](const auto& entry) { return entry.first == server.name; });
    if (pair == pairs.end()) {
      continue;
    }
    if (std::shared_ptr<LinkQueryService> links = link_query_service(context.runtime)) {
      // Noted before the ping is sent, because the send suspends and the pong could arrive before
      // it resumes.
      links->note_console_ping(ping, pair->second, server.name);
    }
    co_await send_console_ping(context, pair->second, ping);
    pinged.push_back(server.name);
  }
  co_return pinged;
}

// Pings through one link broadcast instead of one console at a time, and returns the names of the
// linked servers. This server is not among them, and without a link service the list is empty, so
// the requester gets an answer with no lines.
boost::asio::awaitable<std::vector<std::string>> pingall_lines(InbandContext& context,
                                                               const std::string& display) {
  const ChannelPingRequest ping{context.request.requester.identity.name, display, ping_start_ms()};
  std::shared_ptr<LinkQueryService> links = link_query_service(context.runtime);
  if (!links) {
    co_return std::vector<std::string>{};
  }
  const std::vector<LinkedServerReport> linked = co_await links->linked_servers();
  // The first value tells whether the targets could be read. A failed read or an empty target list
  // skips the broadcast, and a failed broadcast only emits a diagnostic; in all these cases the
  // names below still come from the linked-server reports.
  auto [read, targets] = co_await links->ping_all_targets();
  if (read && !targets.empty()) {
    if (!co_await links->send_channel_pings(ping)) {
      DiagnosticLine("KESTRUM_SERVER_PINGALL_DEGRADED link-broadcast").emit();
    }
  }
  std::vector<std::string> names;
  names.reserve(linked.size());
  for (const LinkedServerReport& server : linked) {
    names.push_back(server.name);
  }
  co_return names;
}

// One stored linked server as '>server list' shows it.
struct StoredLinkLine {
  std::string host;
  std::int64_t port = 0;
  std::string auth_mode;
  std::string comment;
};

// Every stored linked server, in the listing's order (host name, then port), read page by
// page on the blocking pool; none when the store cannot be read.
boost::asio::awaitable<std::vector<StoredLinkLine>> stored_link_lines(const SessionRuntime& runtime) {
  // The login authority is needed only for its blocking pool, but without it there is nowhere to
  // run the read.
  if (!runtime.settings_database || !runtime.login_authority) {
    co_return std::vector<StoredLinkLine>{};
  }
  // The job captures its own copy of the database handle and nothing else, so code on the pool
  // thread does not touch the runtime.
  auto job = [database = *runtime.settings_database]()
      -> std::expected<std::vector<StoredLinkLine>, AccountStoreError> {
    auto connection = database.open_connection();
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    constexpr std::int64_t kPage = 1000;
    std::vector<StoredLinkLine> lines;
    std::string cursor_host;
    std::int64_t cursor_port = 0;
    for (;;) {
      // The cursor is the host and port of the last row read, and the page continues after it. A
      // stored list of 2500 rows is read as 1000, 1000 and 500.
      auto page = read_linked_server_page(*connection, "", cursor_host, cursor_port, kPage);
      if (!page) {
        // An error on a later page discards the rows gathered so far, so the listing is either
        // complete or empty.
        return std::unexpected(std::move(page.error()));
      }
      for (LinkedServerListingRow& row : *page) {
        lines.push_back(StoredLinkLine{std::move(row.hostname), row.port,
                                       std::move(row.options.auth_mode), std::move(row.comment)});
      }
      // A short page is the last one. With exactly 1000 rows the first page is full, so a second,
      // empty page is read before the loop ends.
      if (static_cast<std::int64_t>(page->size()) < kPage) {
        return lines;
      }
      // Taken from the stored lines because the page rows' host names were moved away above. A
      // full page has just been appended here, so lines is not empty.
      cursor_host = lines.back().host;
      cursor_port = lines.back().port;
    }
  };
  auto read = co_await runtime.login_authority->run_blocking(std::move(job));
  co_return read ? std::move(*read) : std::vector<StoredLinkLine>{};
}

// "host:port           \tmode       \tcomment", the mode as its text (386 resolve, 387
// password).
std::string stored_link_line(const StoredLinkLine& link, ProtocolLanguage language) {
  // Anything other than Resolve, including stored text that does not parse, is shown with the
  // password text.
  const std::optional<LinkAuthMode> mode = parse_link_auth_mode(link.auth_mode);
  const std::string mode_text =
      mode == LinkAuthMode::Resolve ? fixed_text(ProtocolTextKey::SRV_RESOLVE, language)
                                    : fixed_text(ProtocolTextKey::SRV_PASSWORD, language);
  return fmt::format("{}:{}           \t{}       \t{}", link.host, link.port, mode_text, link.comment);
}

// The figures of '>server stats', read now. Computing the network totals raises the
// peaks they are compared with, as every statistics path does.
boost::asio::awaitable<ServerStatsRecord> server_stats_record(const SessionRuntime& runtime) {
  ServerStatsRecord record;
  record.server_name = runtime.server_name;
  record.version = std::string(server_version_string());
  const auto now = static_cast<std::uint64_t>(unix_time_now_secs());
  // The wall clock can be set back behind the start time; the test then gives 0, where the
  // unsigned subtraction would wrap to a huge uptime.
  record.uptime_seconds = now > runtime.started_at_unix ? now - runtime.started_at_unix : 0;
  if (runtime.registry) {
    record.local_users = runtime.registry->distinct_user_count();
    record.sockets = runtime.registry->session_count();
  }
  record.local_max_users = runtime.session_limit ? runtime.session_limit->load() : 0;
  if (runtime.local_share_figures) {
    const LocalShareFigures local = co_await runtime.local_share_figures();
    record.local_files = local.files;
    record.local_bytes = local.bytes;
  }
  const LinkShareTotals linked =
      runtime.user_directory ? runtime.user_directory->sum_link_share_totals() : LinkShareTotals{};
  // Network figures are the local ones plus the totals over links, so the local fields must be
  // filled before this point. The sums stop at the type's maximum instead of wrapping round.
  record.network_users = saturating_add(record.local_users, linked.users);
  record.network_max_users = saturating_add(record.local_max_users, linked.third);
  record.network_files = saturating_add(record.local_files, linked.files);
  record.network_bytes = saturating_add(record.local_bytes, linked.bytes);
  if (std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
    record.linked_servers = (co_await links->linked_servers()).size();
  }
  // Without an activity history the peaks and counters below keep the record's default values.
  if (const std::shared_ptr<ActivityHistory>& activity = runtime.activity) {
    // Raised before the peaks are loaded, so that the answer does not show a current figure above
    // its own peak. With 12 users now and a stored peak of 10, the peak is raised to 12 first and
    // 12 is reported.
    activity->raise_local_users_peak(record.local_users);
    activity->raise_statistics_peaks(StatisticsFigures{
        .local = {record.local_files, record.local_bytes},
        .network = {record.network_users, record.network_files, record.network_bytes}});
    record.peak_local_users = activity->local_users_peak.load();
    record.peak_network_users = activity->network_users_peak.load();
    record.peak_local_files = activity->local_files_peak.load();
    record.peak_network_files = activity->network_files_peak.load();
    record.peak_local_bytes = activity->local_shared_bytes_peak.load();
    record.peak_network_bytes = activity->network_shared_bytes_peak.load();
    record.connections = count_since_start(activity->logins);
    record.transfers = count_since_start(activity->transfers);
    record.searches = count_since_start(activity->searches);
    record.successful_searches = activity->successful_searches.load();
    record.hits = activity->search_hits.load();
    record.browses = activity->browses.total(); // completed minutes only
    record.files_browsed = activity->files_browsed.load();
    record.bytes_in = count_since_start(activity->received_bytes);
    record.bytes_out = count_since_start(activity->transmitted_bytes);
    record.bytes_in_last_minute = activity->received_bytes.last_minute();
    record.bytes_out_last_minute = activity->transmitted_bytes.last_minute();
  }
  co_return record;
}

// The answer of one query, as lines; `ping_sent` marks lines that become "Sending ping
// to" texts.
struct ServerQueryAnswer {
  std::vector<std::string> lines;
  bool ping_sent = false;
  bool usage = false;
};

// Runs the query named by `word` and collects its lines without sending anything;
// offer_server_command turns them into frames and answers. Levels are checked before the call. A
// word that matches no branch gives an empty answer, so a new query word needs a branch here as
// well as recognition by server_query_subcommand.
boost::asio::awaitable<ServerQueryAnswer> server_query(InbandContext& context,
                                                       const std::string& display,
                                                       const std::string& word) {
  const SessionRuntime& runtime = context.runtime;
  ServerQueryAnswer answer;
  if (word == "help") {
    const HelpViewer viewer{.level = context.level(),
                            .is_console = context.level() == UserLevel::Console};
    answer.lines = build_help_lines(server_help_table(), viewer, runtime.language);
  } else if (word == "ts") {
    answer.lines.push_back(
        fmt::format("{}    {}", runtime.server_name, runtime.ts_enabled->load() ? "yes" : "no"));
    // This server's own line is already in the answer, so a missing link service just leaves a
    // one-line list.
    if (std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
      for (const LinkedServerReport& server : co_await links->linked_servers()) {
        answer.lines.push_back(fmt::format("{}    {}", server.name, server.ts ? "yes" : "no"));
      }
    }
  } else if (word == "lag") {
    if (std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
      for (const auto& [name, ms] : co_await links->link_lags()) {
        answer.lines.push_back(fmt::format("{}      \t{} ms.", name, ms));
      }
    }
    // The closing line is added even when no link was reported, so the requester sees a lone "."
    // instead of silence.
    answer.lines.emplace_back(".");
  } else if (word == "version") {
    std::vector<LinkedServerReport> linked;
    if (std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
      linked = co_await links->linked_servers();
    }
    // A server without links answers with the bare version. With links it becomes a table of name
    // and version, this server first, closed by "."; two linked servers therefore give four lines.
    if (linked.empty()) {
      answer.lines.emplace_back(server_version_string());
    } else {
      answer.lines.push_back(fmt::format("{}      \t{}", runtime.server_name, server_version_string()));
      for (const LinkedServerReport& server : linked) {
        answer.lines.push_back(fmt::format("{}      \t{}", server.name, server.version));
      }
      answer.lines.emplace_back(".");
    }
  } else if (word == "reconnectors") {
    answer.lines.emplace_back("DB_Reconnect:");
    for (const IpAddress& address : recent_reconnect_addresses(runtime)) {
      answer.lines.push_back("  " + ip_address_text(address));
    }
    answer.lines.emplace_back(".");
  } else if (word == "ping") {
    // The patterns are decoded to UTF-8 because they are compared with server names. Arguments
    // that cannot be decoded are treated like missing ones and get the syntax text.
    const std::optional<std::string> decoded = protocol::decode_session_text(
        context.utf8(), subcommand_arguments(context));
    const std::vector<std::string> targets = decoded ? split_white_space(*decoded) : std::vector<std::string>{};
    if (targets.empty()) {
      answer.usage = true;
      answer.lines.push_back(fixed_text(ProtocolTextKey::SERVER_PING_SYNTAX, runtime.language));
    } else {
      answer.lines = co_await ping_lines(context, display, targets);
      answer.ping_sent = true;
    }
  } else if (word == "pingall") {
    answer.lines = co_await pingall_lines(context, display);
    // Makes server_line_frames wrap each name in the ping text instead of sending the bare name.
    answer.ping_sent = true;
  } else if (word == "stats") {
    answer.lines = build_server_stats_reply(co_await server_stats_record(runtime), runtime.language);
  } else if (word == "list") {
    for (const StoredLinkLine& link : co_await stored_link_lines(runtime)) {
      answer.lines.push_back(stored_link_line(link, runtime.language));
    }
  }
  co_return answer;
}

// Turns the lines into messages one by one and in order. A line that cannot be rendered, encoded
// or framed is dropped and the rest still go out, so there may be fewer frames than lines, down to
// none.
SessionReplyBlocks server_line_frames(const InbandContext& context, const std::string& display,
                                      const ServerQueryAnswer& answer) {
  SessionReplyBlocks frames;
  for (const std::string& line : answer.lines) {
    if (answer.ping_sent) {
      // The rendered text is already in the session's code page, so it is framed as payload; plain
      // query lines are UTF-8 and take the encoding path below.
      const std::optional<std::string> payload =
          render_server_ping_sent(context.runtime.language, line, context.utf8());
      if (payload) {
        add_server_payload(context, frames, display, *payload);
      }
      continue;
    }
    auto frame = server_text_frame(context, display, line);
    if (!frame) {
      DiagnosticLine("KESTRUM_CHANNEL_TEXT_DEGRADED").field("error_id", "line-encoding").emit();
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Row 19: a control word runs the event of its message.
boost::asio::awaitable<EventCompletion> server_control(InbandContext& context,
                                                       const std::string& display,
                                                       const protocol::ChatCommandRequest& command) {
  const std::uint16_t type = command.message_type;
  const std::string_view arguments = command.arguments.view();
  if (type == wire(MessageType::ServerConnect) || type == wire(MessageType::ServerDisconnect) ||
      type == wire(MessageType::ServerRemove)) {
    // Connect, disconnect and remove need an argument, and one made only of spaces or control
    // bytes counts as missing. The syntax text is then the line's answer and no event is run.
    if (trim_control_bytes(arguments).empty()) {
      // Selects the command named in the syntax text: 0 connect, 1 remove, 2 disconnect.
      const std::uint8_t index = type == wire(MessageType::ServerConnect)  ? 0
                                 : type == wire(MessageType::ServerRemove) ? 1
                                                                           : 2;
      SessionReplyBlocks frames;
      const std::string usage =
          render_server_command_syntax(context.runtime.language, index, context.utf8());
      add_server_payload(context, frames, display, usage);
      co_return inband_answer(context, std::move(frames));
    }
  }
  std::string payload;
  if (type == wire(MessageType::ServerConnect) || type == wire(MessageType::ServerDisconnect) ||
      type == wire(MessageType::ServerRemove)) {
    // Leading and trailing spaces and control bytes are cut, so " hub 8888 " is passed on as "hub
    // 8888". The group below keeps its arguments byte for byte, and any other control message is
    // sent with an empty payload whatever was typed after the word.
    payload = std::string(trim_control_bytes(arguments));
  } else if (type == wire(MessageType::SetServerPasswords) ||
             type == wire(MessageType::ServerConsoleList) ||
             type == wire(MessageType::AllowedList) || type == wire(MessageType::RebootRequest)) {
    payload = std::string(arguments);
  }
  // The display name is the event's route, which brings the answer back into this channel. From
  // here the reply belongs to the follow-up, so this function must not answer as well.
  SessionEvent event =
      inband_follow_up_event(context, client_message_kind(type), type, std::move(payload), display);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

} // namespace

std::vector<IpAddress> recent_reconnect_addresses(const SessionRuntime& runtime) {
  // The address window is optional even when there is a login authority; without either, the
  // reconnectors query shows only its heading and closing line.
  if (!runtime.login_authority || !runtime.login_authority->address_window()) {
    return {};
  }
  return runtime.login_authority->address_window()->recent_addresses();
}

// Sorts the line into query, control word or unknown word, then checks membership, then level, and
// only then acts. Returning none leaves the reply untouched so that later rows can still take the
// line; after the gate is reached the line is settled here.
boost::asio::awaitable<std::optional<EventCompletion>> offer_server_command(InbandContext& context) {
  const std::optional<std::string> word = protocol::server_subcommand_word(context.line());
  if (!word) {
    co_return std::nullopt;
  }
  // The three readings exclude one another: a query word is not tried as a control command, and a
  // word is reported as unknown only when both have failed.
  const std::optional<std::string> query = server_query_subcommand(word);
  const std::optional<protocol::ChatCommandRequest> control =
      query ? std::nullopt : protocol::parse_server_control_command(context.line_bytes);
  const std::optional<std::string> unknown =
      query || control ? std::nullopt : unknown_server_subcommand(word);
  if (!query && !control && !unknown) {
    co_return std::nullopt;
  }
  // Membership is checked before the level, so a non-member gets the empty answer and not the
  // permission text.
  auto gate = inband_gate(context);
  if (!gate) {
    co_return gate.error();
  }
  // Refers into `gate`, which lives in the coroutine frame and so stays valid across the awaits
  // below.
  const std::string& display = *gate;
  // The Moderator test covers unknown words too: a lower level is told that permission is denied,
  // not that the word does not exist. For example, a Moderator may use "stats" but is refused
  // "ts", which query_permitted reserves for Admin.
  if (!context.at_least(UserLevel::Moderator) || (query && !query_permitted(context, *query))) {
    co_return inband_answer(context, permission_denied_frames(context, display));
  }
  if (control) {
    // The control path answers by itself or hands the reply on, so it returns directly and does
    // not reach inband_answer below.
    co_return co_await server_control(context, display, *control);
  }
  if (unknown) {
    co_return inband_answer(context, unknown_command_frames(context, display, 2, *unknown));
  }
  const ServerQueryAnswer answer = co_await server_query(context, display, *query);
  co_return inband_answer(context, server_line_frames(context, display, answer));
}

} // namespace kestrum
