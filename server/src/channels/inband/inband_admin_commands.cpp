// Rows 10 to 17 of the in-band chain: ">admin" (or ">a") with its sub-command. The
// runtime answers cycle, redirect, debug, blocked, help, reglist, ip and passmail itself;
// the other console words run the event of the protocol message they stand for; any
// other word is an unknown admin command.

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "channels/inband/inband_context.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "commands/inband_command_words.hpp"
#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "core/unix_time.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/directory/user_lookup_events.hpp"
#include "encoding/unicode_case.hpp"
#include "mail/password_reset_mail.hpp"
#include "observability/server_stats_reply.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_forms.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::array<std::string_view, 6> kAdminLevelNames = {"Leech", "User",  "Moderator",
                                                              "Admin", "Elite", "Console"};

std::string level_name(UserLevel level) {
  return std::string(kAdminLevelNames[std::min<std::size_t>(static_cast<std::size_t>(level), 5)]);
}

std::size_t white_space_word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (!space && !in_word) {
      ++words;
    }
    in_word = !space;
  }
  return words;
}

std::string trim_unicode_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  // The ideographic space, which CP932 users type as a space.
  while (text.starts_with("\xE3\x80\x80")) {
    text.remove_prefix(3);
  }
  while (text.ends_with("\xE3\x80\x80")) {
    text.remove_suffix(3);
  }
  return std::string(text);
}

// Row 10: cycle and redirect send the arguments to every client session (not to
// Console sessions) as one 822 or 821.
EventCompletion cycle_or_redirect(InbandContext& context, const std::string& display, bool cycle) {
  const std::string_view arguments = subcommand_arguments(context);
  const std::optional<std::string> decoded =
      protocol::decode_session_text(context.utf8(), arguments);
  if (!decoded || white_space_word_count(*decoded) < (cycle ? 1U : 2U)) {
    SessionReplyBlocks frames;
    const std::string usage =
        render_admin_cycle_or_redirect_syntax(context.runtime.language, cycle, context.utf8());
    add_server_payload(context, frames, display, usage);
    return inband_answer(context, std::move(frames));
  }
  if (!context.runtime.registry) {
    return inband_answer(context, {});
  }
  const std::uint16_t type =
      cycle ? wire(MessageType::CycleClient) : wire(MessageType::RedirectClient);
  auto frame = protocol::encode_frame(type, arguments, context.runtime.max_payload);
  if (frame) {
    for (const SessionRecipient& recipient : context.runtime.registry->client_session_snapshots()) {
      if (!context.runtime.registry->offer_frame(recipient.handle, *frame)) {
        DiagnosticLine("OPENNAP_ADMIN_REDIRECT_DEGRADED")
            .field("attempted", 1)
            .field("enqueued", 0)
            .emit();
      }
    }
  }
  return inband_answer(context, {});
}

// Row 11: the debug counters.
boost::asio::awaitable<EventCompletion> debug_counters(InbandContext& context,
                                                       const std::string& display) {
  const SessionRuntime& runtime = context.runtime;
  const std::uint64_t local = runtime.registry ? runtime.registry->distinct_user_count() : 0;
  const std::uint64_t capacity = runtime.registry ? runtime.registry->users_capacity() : 0;
  // The users the directory holds from linked servers and guild peers, one per user (not
  // the user counts the links report, which leave the guild's users out).
  const std::uint64_t remote =
      runtime.user_directory ? runtime.user_directory->users_snapshot().size() : 0;
  std::uint64_t servers = 0;
  std::uint64_t direct = 0;
  if (std::shared_ptr<LinkQueryService> links = link_query_service(runtime)) {
    const std::vector<LinkedServerReport> linked = co_await links->linked_servers();
    servers = linked.size();
    direct = static_cast<std::uint64_t>(std::count_if(
        linked.begin(), linked.end(), [](const LinkedServerReport& entry) { return entry.via.empty(); }));
  }
  std::uint64_t registered = 0;
  if (runtime.login_authority) {
    auto accounts = co_await runtime.login_authority->list_registered_accounts();
    registered = accounts ? accounts->size() : 0;
  }
  // The stored link list and the bans in force now (one without an expiry, or whose
  // expiry has not passed: an expired ban stays stored until a login lifts it), counted
  // in the main database; a count that cannot be read shows 0.
  std::uint64_t stored_servers = 0;
  std::uint64_t bans = 0;
  if (runtime.settings_database && runtime.login_authority) {
    auto job = [database = *runtime.settings_database, now = unix_time_now_secs()]()
        -> std::expected<std::pair<std::int64_t, std::int64_t>, AccountStoreError> {
      auto connection = database.open_connection();
      if (!connection) {
        return std::unexpected(connection.error());
      }
      auto linked_rows = query_int64(*connection, "SELECT COUNT(*) FROM linked_servers");
      auto ban_rows = query_int64(
          *connection,
          "SELECT COUNT(*) FROM ban_entries JOIN ban_link_sync ON ban_link_sync.ban_id = "
          "ban_entries.id WHERE COALESCE(ban_link_sync.expires_at, 0) = 0 OR "
          "ban_link_sync.expires_at >= ?1",
          now);
      if (!linked_rows || !ban_rows) {
        return std::unexpected(AccountStoreError(!linked_rows ? linked_rows.error() : ban_rows.error()));
      }
      return std::pair{*linked_rows, *ban_rows};
    };
    if (auto counts = co_await runtime.login_authority->run_blocking(std::move(job))) {
      stored_servers = static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts->first));
      bans = static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts->second));
    }
  }
  AdminDebugRecord record;
  record.local_users = local;
  record.remote_users = remote;
  record.local_capacity = capacity;
  record.stored_servers = stored_servers;
  record.registered_users = registered;
  record.bans = bans;
  // What waits in the console session's outbox, which its own task empties as frames come.
  if (runtime.registry) {
    if (const std::optional<SessionSnapshot> console = runtime.registry->snapshot_by_username(
            encoding::unicode_lowercase(runtime.console_username.read()));
        console && console->identity.level == UserLevel::Console) {
      record.sync_reply_list = console->outbox.waiting_messages();
    }
  }
  record.linked_servers = servers;
  record.direct_links = direct;
  record.ipv4_address = ipv4_octets_text(context.request.requester.identity.ipv4_address);
  const std::vector<std::string> lines = build_admin_debug_reply(record);
  co_return inband_answer(context, server_text_frames(context, display, lines));
}

// Row 12: who tried to share blocked files: the notes of the blocked-file allowances,
// then one line per online session the share catalogue holds blocked files of (by name),
// then their total.
boost::asio::awaitable<EventCompletion> blocked_shares(InbandContext& context,
                                                       const std::string& display) {
  const SessionRuntime& runtime = context.runtime;
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  const ProtocolLanguage language = runtime.language;
  SessionReplyBlocks frames;
  if (settings && !settings->block_allow_share) {
    add_server_payload(context, frames, display, render_blocked_share_note(language, 0, context.utf8()));
  }
  if (settings && !settings->block_allow_share_admins) {
    add_server_payload(context, frames, display, render_blocked_share_note(language, 1, context.utf8()));
  }
  std::map<SessionId, std::uint64_t> blocked;
  if (runtime.blocked_share_counts) {
    blocked = co_await runtime.blocked_share_counts();
  }
  std::uint64_t total = 0;
  if (!blocked.empty() && runtime.registry) {
    std::vector<SessionRecipient> sessions = runtime.registry->client_session_snapshots();
    std::ranges::stable_sort(sessions, std::less<>{}, [](const SessionRecipient& session) {
      return std::string_view(session.identity.name);
    });
    for (const SessionRecipient& session : sessions) {
      const auto count = blocked.find(session.handle.id);
      if (count == blocked.end() || count->second == 0) {
        continue;
      }
      add_server_payload(
          context, frames, display,
          render_blocked_share_row(language,
                                   channel_level_display_name(runtime, user_level_number(session.identity.level)),
                                   session.identity.name, ipv4_octets_text(session.identity.ipv4_address),
                                   count->second, context.utf8()));
      total = count->second > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + count->second;
    }
  }
  add_server_payload(context, frames, display, render_total_items(language, total, context.utf8()));
  co_return inband_answer(context, std::move(frames));
}

// Row 14: the registered accounts, with where each is online.
boost::asio::awaitable<EventCompletion> registered_list(InbandContext& context,
                                                        const std::string& display) {
  std::vector<PresentAccount> accounts;
  if (context.runtime.login_authority) {
    auto listed = co_await context.runtime.login_authority->list_registered_accounts();
    if (listed) {
      accounts = std::move(*listed);
    }
  }
  std::vector<std::string> lines;
  lines.reserve(accounts.size() + 1);
  for (const PresentAccount& account : accounts) {
    std::string line = account.username + std::string(10, ' ') + "\t" + level_name(account.level);
    const ServerOfUser located = locate_server_of(context.runtime, account.username);
    if (located.online) {
      line += "    \t\t" + located.server.value_or(std::string());
    }
    lines.push_back(std::move(line));
  }
  lines.emplace_back(".");
  co_return inband_answer(context, server_text_frames(context, display, lines));
}

// Row 14: a user's address, here or behind a link.
EventCompletion user_address(InbandContext& context, const std::string& display) {
  const std::optional<std::string> nick =
      protocol::decode_session_text(context.utf8(), subcommand_arguments(context));
  SessionReplyBlocks frames;
  if (!nick || nick->empty()) {
    add_server_text(context, frames, display,
                    fixed_text(ProtocolTextKey::ADMIN_IP_SYNTAX, context.runtime.language));
    return inband_answer(context, std::move(frames));
  }
  const std::string key = encoding::unicode_lowercase(*nick);
  std::optional<std::pair<std::string, std::string>> found;
  if (context.runtime.registry) {
    if (auto local = context.runtime.registry->snapshot_by_username(key)) {
      found.emplace(local->identity.name, ipv4_octets_text(local->identity.ipv4_address));
    }
  }
  if (!found && context.runtime.user_directory) {
    if (auto remote = context.runtime.user_directory->lookup_network_user(key)) {
      const std::uint32_t ip = remote->ipv4_address;
      found.emplace(remote->name, fmt::format("{}.{}.{}.{}", ip & 0xFF, (ip >> 8) & 0xFF,
                                              (ip >> 16) & 0xFF, (ip >> 24) & 0xFF));
    }
  }
  std::optional<std::string> payload;
  if (found) {
    payload = render_user_ip_report(context.runtime.language, found->first, found->second,
                                    context.utf8());
  } else {
    payload = render_user_not_online(context.runtime.language, *nick, context.utf8());
  }
  if (payload) {
    add_server_payload(context, frames, display, *payload);
  }
  return inband_answer(context, std::move(frames));
}

// Row 15: a console word runs the event of its message with the arguments as payload.
boost::asio::awaitable<EventCompletion> console_word(InbandContext& context,
                                                     const std::string& display,
                                                     const protocol::ChatCommandRequest& command) {
  const std::string_view arguments = command.arguments.view();
  if (auto usage = inband_usage_frames(context, command.message_type, arguments, display)) {
    co_return inband_answer(context, std::move(*usage));
  }
  if (!context.at_least(UserLevel::Moderator)) {
    co_return inband_answer(context, permission_denied_frames(context, display));
  }
  if (command.message_type == wire(MessageType::Friends) && arguments.empty()) {
    SessionReplyBlocks frames;
    add_server_text(context, frames, display,
                    fixed_text(ProtocolTextKey::FRIENDS_USAGE, context.runtime.language));
    co_return inband_answer(context, std::move(frames));
  }
  std::string payload = command.message_type == wire(MessageType::ClientVersionStats)
                            ? std::string()
                            : std::string(arguments);
  SessionEvent event = inband_follow_up_event(context, client_message_kind(command.message_type),
                                              command.message_type, std::move(payload), display);
  co_return co_await run_inband_follow_up(context, std::move(event));
}

// Row 16: ">admin passmail <nick>".
boost::asio::awaitable<EventCompletion> password_mail(InbandContext& context,
                                                      const std::string& display) {
  if (!context.at_least(UserLevel::Moderator)) {
    co_return inband_answer(context, permission_denied_frames(context, display));
  }
  const std::optional<std::string> decoded =
      protocol::decode_session_text(context.utf8(), subcommand_arguments(context));
  const std::string nick = decoded ? trim_unicode_space(*decoded) : std::string();
  SessionReplyBlocks frames;
  if (nick.empty()) {
    add_server_text(context, frames, display,
                    fixed_text(ProtocolTextKey::ADMIN_PASSMAIL_SYNTAX, context.runtime.language));
    co_return inband_answer(context, std::move(frames));
  }
  PasswordResetMailRequest request{
      .requester_level = context.level(),
      .requester = context.request.requester.identity.name,
      .target = nick,
      .target_key = encoding::unicode_lowercase(nick),
      .now = static_cast<std::uint64_t>(unix_time_now_secs()),
      .language = context.runtime.language,
  };
  bool sent = false;
  if (context.runtime.password_reset_mail) {
    sent = co_await context.runtime.password_reset_mail->send(std::move(request));
  }
  const std::string payload =
      render_passmail_result(context.runtime.language, nick, sent, context.utf8());
  add_server_payload(context, frames, display, payload);
  co_return inband_answer(context, std::move(frames));
}

// The rows that need a level, with their level: none for a word of another row.
std::optional<UserLevel> own_row_level(std::string_view word) {
  if (word == "cycle" || word == "redirect") {
    return UserLevel::Elite;
  }
  if (word == "debug" || word == "help" || word == "ip") {
    return UserLevel::Moderator;
  }
  if (word == "blocked" || word == "rl" || word == "reglist") {
    return UserLevel::Admin;
  }
  return std::nullopt;
}

} // namespace

boost::asio::awaitable<std::optional<EventCompletion>> offer_admin_command(InbandContext& context) {
  const std::optional<std::string> word = protocol::admin_subcommand_word(context.line());
  if (!word) {
    co_return std::nullopt;
  }

  // Rows 10 to 14: the sub-commands answered here.
  if (const std::optional<UserLevel> level = own_row_level(*word)) {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    const std::string& display = *gate;
    if (!context.at_least(*level)) {
      SessionReplyBlocks frames = permission_denied_frames(context, display);
      if (*word == "rl" || *word == "reglist") {
        add_server_text(context, frames, display, ".");
      }
      co_return inband_answer(context, std::move(frames));
    }
    if (*word == "cycle" || *word == "redirect") {
      co_return cycle_or_redirect(context, display, *word == "cycle");
    }
    if (*word == "debug") {
      co_return co_await debug_counters(context, display);
    }
    if (*word == "blocked") {
      co_return co_await blocked_shares(context, display);
    }
    if (*word == "help") {
      const HelpViewer viewer{.level = context.level(),
                              .is_console = context.level() == UserLevel::Console};
      const std::vector<std::string> lines =
          build_help_lines(admin_help_table(), viewer, context.runtime.language);
      co_return inband_answer(context, server_text_frames(context, display, lines));
    }
    if (*word == "ip") {
      co_return user_address(context, display);
    }
    co_return co_await registered_list(context, display);
  }

  // Row 15: the console words.
  if (const auto command = protocol::parse_admin_console_command(context.line_bytes)) {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    co_return co_await console_word(context, *gate, *command);
  }

  // Row 16: passmail.
  if (*word == "passmail") {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    co_return co_await password_mail(context, *gate);
  }

  // Row 17: an unknown admin word.
  if (const std::optional<std::string> unknown = unknown_admin_subcommand(word)) {
    auto gate = inband_gate(context);
    if (!gate) {
      co_return gate.error();
    }
    if (!context.at_least(UserLevel::Moderator)) {
      co_return inband_answer(context, permission_denied_frames(context, *gate));
    }
    co_return inband_answer(context, unknown_command_frames(context, *gate, 1, *unknown));
  }
  co_return std::nullopt;
}

} // namespace kestrum
