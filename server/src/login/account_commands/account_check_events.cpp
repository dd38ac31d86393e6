/*
 * Answers two questions about an account name, whether it is free and whether a password fits it,
 * without logging anybody in. Each handler unpacks the event's CheckEventContent, lets a helper
 * reach a verdict and sends that verdict through answer_check. The password check goes in a fixed
 * order: session, name, address window, and only then the account store and the verifier. A wrong
 * guess is counted against its address, which is what the window test of a later check looks at.
 */
#include "login/account_commands/account_check_events.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "accounts/login_rate_block_list.hpp"
#include "accounts/reserved_names.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "login/account_commands/account_name_checks.hpp"
#include "login/refusals/login_rejection_record.hpp"
#include "login/refusals/login_trace.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/session/password_check.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// Does nothing when the event carries another kind of reply, so callers need not test for it. A
// failed send is dropped and the event still completes.
void answer_check(SessionEvent& event, LoginPhaseReply reply) {
  if (auto* sender = std::get_if<OneShotSender<LoginPhaseReply>>(&event.reply)) {
    (void)sender->send(std::move(reply));
  }
}

// The bytes are copied out of the shared frame, so the reply owns its string.
LoginPhaseReply frame_reply(const protocol::SharedBytes& frame) {
  return LoginPhaseReply{LoginPhaseReply::Form::Frames, std::string(frame.view())};
}

LoginPhaseReply empty_frame_reply(MessageType type) {
  return frame_reply(protocol::encode_empty_frame(protocol::wire(type)));
}

void degraded(std::string_view event_name, std::string_view field, std::string_view error) {
  DiagnosticLine(event_name).field(field, error).emit();
}

// nick is held by reference across a co_await, so the caller must keep the string alive until the
// answer is there.
boost::asio::awaitable<MessageType> nickname_answer(const SessionRuntime& runtime,
                                                    const std::string& nick) {
  // check_nick_allowed returns true for a name that must not be used, so both halves of this test
  // mean refusal.
  if (!user_name_valid_here(runtime, nick) || check_nick_allowed(runtime, nick)) {
    co_return MessageType::NickInvalid;
  }
  // Without a login authority the account step is skipped, and only the registry can report the
  // name as taken.
  if (runtime.login_authority) {
    const auto account = co_await runtime.login_authority->find_registered_account(nick);
    // This tests the lookup itself, the next test whether it found an account. A failed lookup
    // answers registered, so a name is not offered as free while the store cannot be asked.
    if (!account) {
      degraded("KESTRUM_NICKNAME_CHECK_DEGRADED", "account", error_text(account.error()));
      co_return MessageType::NickRegistered;
    }
    if (*account) {
      co_return MessageType::NickRegistered;
    }
  }
  if (runtime.registry && runtime.registry->is_name_taken(nick)) {
    co_return MessageType::NickRegistered;
  }
  co_return MessageType::NickUnregistered;
}

// The bad name, blocked address and wrong password branches all build their answer here, which
// keeps their frames the same.
LoginPhaseReply rejection(const SessionRuntime& runtime, bool utf8) {
  return LoginPhaseReply{LoginPhaseReply::Form::FramesThenRefuse,
                         build_fixed_login_error_frame(runtime, utf8, FixedLoginText::InvalidCredentials)};
}

// A logged-in session's password check: "Already logged in", whatever it asked.
LoginPhaseReply already_logged_in(const SessionRuntime& runtime, bool utf8) {
  std::optional<std::string> text = render_already_logged_in(runtime.language, utf8);
  if (!text) {
    return LoginPhaseReply{};
  }
  std::expected<std::string, protocol::FrameCodecError> frame =
      protocol::encode_error_message_value(*text, runtime.max_payload);
  if (!frame) {
    return LoginPhaseReply{};
  }
  return LoginPhaseReply{LoginPhaseReply::Form::LoggedInFrames, std::move(*frame)};
}

// The per-address window of refused logins: whether it blocks `address` now, and the
// recording of one more attempt from it.
bool address_blocked(const SessionRuntime& runtime, const IpAddress& address) {
  // Nothing is blocked without an authority or its window. The cooldown setting is loaded on each
  // call, so a change counts from the next check on.
  if (!runtime.login_authority || !runtime.login_authority->address_window()) {
    return false;
  }
  return is_login_rate_blocked(*runtime.login_authority->address_window(), address,
                               runtime.connection_limits.load().reconnect_cooldown_enabled);
}

void count_attempt(const SessionRuntime& runtime, const IpAddress& address) {
  if (runtime.record_minute_client_address) {
    runtime.record_minute_client_address(address,
                                         runtime.connection_limits.load().reconnect_cooldown_enabled);
  }
}

// The password step: the account, then its password. True on a match; false for an
// unknown nickname or a wrong password; none when the store or the verifier failed.
boost::asio::awaitable<std::optional<bool>> password_matches(const SessionRuntime& runtime,
                                                             HandlerSlotScope* slot,
                                                             const std::string& nick,
                                                             const std::string& password) {
  // The authority is dereferenced untested here and below, so the caller must have checked it
  // first.
  const auto account = co_await runtime.login_authority->find_registered_account(nick);
  if (!account) {
    degraded("KESTRUM_PASSWORD_CHECK_DEGRADED", "account", error_text(account.error()));
    co_return std::nullopt;
  }
  if (!*account) {
    co_return false;
  }
  const auto matched = co_await runtime.login_authority->check_password(slot, nick, password);
  // A verifier failure stays apart from a mismatch, so the caller neither counts an attempt nor
  // records a rejection for it.
  if (!matched) {
    degraded("KESTRUM_PASSWORD_CHECK_DEGRADED", "account", error_text(matched.error()));
    co_return std::nullopt;
  }
  co_return *matched;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_nickname_check_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                         SessionEvent event) {
  const auto* content = std::get_if<CheckEventContent>(&event.content);
  if (content == nullptr) {
    answer_check(event, LoginPhaseReply{});
    co_return EventCompletion::Completed;
  }
  // content points into event, a by-value parameter that lives in the coroutine frame, so the text
  // outlasts the suspension.
  const MessageType type = co_await nickname_answer(runtime, content->text);
  answer_check(event, empty_frame_reply(type));
  co_return EventCompletion::Completed;
}

boost::asio::awaitable<EventCompletion>
run_password_check_event(const SessionRuntime& runtime, HandlerSlotScope* slot,
                         SessionEvent event) {
  auto* content = std::get_if<CheckEventContent>(&event.content);
  // Tested before content, so a logged-in session gets its fixed answer even when the event
  // carries no check content.
  if (event.session) {
    answer_check(event, already_logged_in(runtime, event.utf8));
    co_return EventCompletion::Completed;
  }
  if (content == nullptr || !runtime.login_authority) {
    answer_check(event, LoginPhaseReply{});
    co_return EventCompletion::Completed;
  }
  const std::string nick = content->text;
  // From here on, each way out has to wipe this string first.
  std::string password = std::move(content->payload);
  // Only reserved names are tested here, not the guild's as in check_nick_allowed. A name in use
  // is refused even with the right password.
  if (!user_name_valid_here(runtime, nick) || name_is_reserved(runtime, nick) ||
      (runtime.registry && runtime.registry->is_name_taken(nick))) {
    wipe_secret(password);
    answer_check(event, rejection(runtime, event.utf8));
    co_return EventCompletion::Completed;
  }
  // Events without a peer all get the same default address, both for the window test and for the
  // count.
  const IpAddress address =
      event.peer ? ip_address_of(event.peer->address()) : IpAddress{};
  // A blocked attempt is refused without being counted again.
  if (address_blocked(runtime, address)) {
    wipe_secret(password);
    answer_check(event, rejection(runtime, event.utf8));
    co_return EventCompletion::Completed;
  }
  const std::optional<bool> matched = co_await password_matches(runtime, slot, nick, password);
  // Wiped ahead of the three outcomes below, so none of them needs a wipe of its own.
  wipe_secret(password);
  if (!matched) {
    answer_check(event, LoginPhaseReply{});
    co_return EventCompletion::Completed;
  }
  if (!*matched) {
    count_attempt(runtime, address);
    LoginRejectionRecord record(nick, std::string(), address, runtime.operation_events);
    record.set_reason(LoginAbortReason::WrongPassword);
    answer_check(event, rejection(runtime, event.utf8));
    co_return EventCompletion::Completed;
  }
  answer_check(event, frame_reply(protocol::encode_password_check_reply()));
  co_return EventCompletion::Completed;
}

} // namespace kestrum
