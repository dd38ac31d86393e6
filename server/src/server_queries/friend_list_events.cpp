#include "server_queries/friend_list_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "protocol/users/friends.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

boost::asio::awaitable<SessionReplyBlocks> friend_list(const SessionRuntime& runtime,
                                                       const QueryRequester& requester) {
  std::vector<std::string> names;
  if (runtime.login_authority) {
    auto listed = co_await runtime.login_authority->list_friend_accounts();
    if (listed) {
      names = std::move(*listed);
    } else {
      DiagnosticLine("KESTRUM_FRIEND_DEGRADED list").emit();
    }
  }
  const std::uint64_t now = unix_now().value_or(0);
  SessionReplyBlocks frames;
  (void)add_strict_line(runtime, frames, requester,
                        query_text(runtime, ProtocolTextKey::FRIEND_LIST_HEADING), false);
  for (const std::string& name : names) {
    std::string line = name;
    if (runtime.registry) {
      if (const auto online = runtime.registry->online_seconds(name, now)) {
        line += "    \t\t" + format_online_duration(*online);
      }
    }
    (void)add_strict_line(runtime, frames, requester, line, false);
  }
  (void)add_strict_line(runtime, frames, requester, ".", false);
  co_return frames;
}

boost::asio::awaitable<SessionReplyBlocks> change_friend(const SessionRuntime& runtime,
                                                         const QueryRequester& requester,
                                                         const std::string& raw_nick, bool add) {
  SessionReplyBlocks frames;
  const std::optional<std::string> nick = protocol::decode_session_text(requester.utf8, raw_nick);
  if (!nick || nick->empty() || !runtime.login_authority) {
    co_return frames;
  }
  const auto account = co_await runtime.login_authority->lookup_account(*nick);
  if (!account) {
    DiagnosticLine("KESTRUM_FRIEND_DEGRADED account-lookup").emit();
    co_return frames;
  }
  if (!*account) {
    (void)add_strict_line(runtime, frames, requester,
                          render_protocol_text(ProtocolTextKey::FRIEND_ACCOUNT_NOT_FOUND,
                                               runtime.language, {{"target", *nick}}),
                          false);
    co_return frames;
  }
  const RegisteredUserRecord& record = **account;
  const auto changed = co_await runtime.login_authority->set_friend_account(record.id, add);
  if (!changed) {
    DiagnosticLine("KESTRUM_FRIEND_DEGRADED mutation").emit();
  } else if (*changed) {
    (void)notify_friend_change(runtime, requester.name(), record.username, add);
  }
  co_return frames;
}

} // namespace

bool notify_friend_change(const SessionRuntime& runtime, std::string_view actor,
                          std::string_view target, bool added) {
  const std::string notice = render_protocol_text(
      added ? ProtocolTextKey::FRIEND_ADDED : ProtocolTextKey::FRIEND_REMOVED, runtime.language,
      {{"actor", actor}, {"target", target}});
  return operator_notice_subscribers(
      runtime, protocol::kUserModeMfriend, notice, kFriendNoticeLabel,
      NoticeFields(notice_kind_id(added ? NoticeKind::FriendAdd : NoticeKind::FriendRemove), 0,
                   actor, target));
}

std::string format_online_duration(std::uint64_t seconds) {
  const std::uint64_t hours = (seconds / 3600) % 24;
  const std::uint64_t minutes = (seconds / 60) % 60;
  const std::uint64_t secs = seconds % 60;
  if (hours == 0) {
    return fmt::format("{}:{:02}", minutes, secs);
  }
  return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
}

boost::asio::awaitable<EventCompletion>
run_friend_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::EmptyAnswer);
  if (!requester) {
    co_return requester.error();
  }
  const protocol::Frame* frame = event_frame(event);
  std::optional<protocol::FriendsRequest> request;
  if (frame != nullptr) {
    auto decoded = protocol::decode_friends_request(*frame);
    if (decoded.is_parsed()) {
      request = decoded.value();
    }
  }
  if (!request || request->kind == protocol::FriendsRequest::Kind::UnknownCommand) {
    SessionReplyBlocks frames;
    const bool unknown_word = request.has_value();
    if (unknown_word && !requester->quiet()) {
      add_lossy_line(runtime, frames, *requester,
                     query_text(runtime, requester->route ? ProtocolTextKey::FRIENDS_USAGE
                                                          : ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS),
                     false);
    }
    co_return complete_with_frames(event, std::move(frames));
  }
  SessionReplyBlocks frames;
  if (request->kind == protocol::FriendsRequest::Kind::List) {
    frames = co_await friend_list(runtime, *requester);
  } else {
    frames = co_await change_friend(runtime, *requester, request->name,
                                    request->kind == protocol::FriendsRequest::Kind::Add);
  }
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
