#include "service_users/service_intake.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "accounts/session_checks.hpp"
#include "async/one_shot.hpp"
#include "commands/msgserv_commands.hpp"
#include "commands/point_transfer.hpp"
#include "commands/service_user_messages.hpp"
#include "commands/user_command_operations.hpp"
#include "core/unix_time.hpp"
#include "delivery/msgserv/msgserv_operations.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "login/account_commands/account_registration_command.hpp"
#include "login/account_commands/login_account_commands.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/payload_request.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/private_message.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "service_users/service_verbs.hpp"
#include "session/session_message_plan.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_forms.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;
namespace {

using TextKey = ProtocolTextKey;

// One request to a service while it is handled: the answers collected so far go out as
// the event's one reply at the end.
struct ServiceRequest {
  const SessionRuntime& runtime;
  HandlerSlotScope* slot;
  SessionEvent& event;
  ServicePseudoUser service;
  std::string_view payload; // the whole 205 payload, service name first
  SessionReplyBlocks replies;

  [[nodiscard]] bool utf8() const noexcept { return event.utf8; }
  [[nodiscard]] NoticeTarget route() const { return NoticeTarget(ServiceNoticeTarget{service}); }

  // `text` (UTF-8) as a private message from the service, written lossily.
  void add_text(std::string_view text) {
    const std::string bytes = lossy_payload(text, utf8());
    if (auto frame = encode_sender_notice(runtime.max_payload, route(), bytes, utf8())) {
      replies.push_back(std::move(*frame));
    }
  }
  void add_key(TextKey key) { add_text(render_protocol_text(key, runtime.language, {})); }
  void add_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      add_text(line);
    }
  }
  void add_help(std::uint16_t first, std::uint16_t last) {
    for (std::uint16_t key = first; key <= last; ++key) {
      add_key(static_cast<TextKey>(key));
    }
  }
  void add_invalid(TextKey key, std::string_view verb) {
    add_text(render_protocol_text(key, runtime.language, {{"verb", verb}}));
  }
  void add_frames(SessionReplyBlocks frames) {
    for (protocol::SharedBytes& frame : frames) {
      replies.push_back(std::move(frame));
    }
  }
};

// The event the session would build from a client frame, or none when the session would
// not hand such a frame to the runtime.
// A stream, a raw frame check or a dropped frame has no such event.
std::optional<SessionEvent> client_frame_event(const protocol::Frame& frame,
                                               const std::optional<std::string>& note, bool utf8,
                                               std::optional<UserLevel> level) {
  SessionMessagePlan plan = plan_session_message({frame, note, utf8, level});
  if ((plan.step != HandlerStep::HandOver && plan.step != HandlerStep::MembershipHandOver) ||
      !plan.event) {
    return std::nullopt;
  }
  return std::move(plan.event);
}

// Runs the client message `message_type` with `payload` as a nested event of the
// sender's session, answering through the service; its answers join the reply list.
boost::asio::awaitable<void>
run_as_client_message(ServiceRequest& request, std::uint16_t message_type, std::string payload) {
  if (!request.runtime.follow_ups) {
    co_return;
  }
  const std::optional<std::string> note{std::string(service_pseudo_user_name(request.service))};
  const protocol::Frame frame{message_type, protocol::SharedBytes::freeze(std::move(payload))};
  std::optional<UserLevel> level;
  if (const auto snapshot = event_sender_snapshot(request.runtime, request.event)) {
    level = snapshot->identity.level;
  }
  std::optional<SessionEvent> nested = client_frame_event(frame, note, request.utf8(), level);
  if (!nested) {
    co_return;
  }
  nested->session = request.event.session;
  nested->peer = request.event.peer;
  nested->utf8 = request.utf8();
  nested->frame_note = note;
  auto [reply, answer] = make_one_shot<SessionReplyBlocks>();
  nested->reply = std::move(reply);
  (void)co_await request.runtime.follow_ups->execute(request.runtime, std::move(*nested),
                                                     request.slot);
  std::optional<SessionReplyBlocks> frames;
  if (answer.try_take(frames) == OneShotState::Value) {
    request.add_frames(std::move(*frames));
  }
}

boost::asio::awaitable<void> operserv(ServiceRequest& request, const ServiceVerb& read) {
  if (const auto type = operserv_channel_verb_message_type(read.verb)) {
    std::string payload(read.arguments);
    co_await run_as_client_message(request, *type, std::move(payload));
    co_return;
  }
  if (const auto type = operserv_verb_message_type(read.verb)) {
    std::string payload(read.arguments);
    switch (*type) {
    case wire(MessageType::UserModeRequest):
    case wire(MessageType::Cloak):
      payload = protocol::encode_session_text(
          request.utf8(), protocol::decode_session_text_lossy(request.utf8(), read.arguments));
      break;
    case wire(MessageType::LinkedServerList):
      payload = fmt::format("{}", unix_seconds_now());
      break;
    case wire(MessageType::UsageStats):
    case wire(MessageType::RestartServer):
    case wire(MessageType::RestartServerCommand):
      payload.clear();
      break;
    case wire(MessageType::WhoWas):
      if (!protocol::decode_who_was_request(
               protocol::Frame{wire(MessageType::WhoWas),
                               protocol::SharedBytes::copy_of(read.arguments)})
               .is_parsed()) {
        request.add_key(TextKey::WRONG_NUMBER_OF_ARGUMENTS);
        co_return;
      }
      break;
    default:
      break;
    }
    co_await run_as_client_message(request, *type, std::move(payload));
    co_return;
  }
  if (read.verb == "userlist" || read.verb == "setvar") {
    co_return;
  }
  if (read.verb == "help") {
    request.add_lines(operserv_help_lines(request.runtime.language));
    co_return;
  }
  request.add_invalid(TextKey::INVALID_COMMAND, read.verb);
}

// ChanServ's point gift: "point <channel> <user> [<amount> [<reason words>]]".
boost::asio::awaitable<void> chanserv_point(ServiceRequest& request, std::string_view arguments) {
  const SessionRuntime& runtime = request.runtime;
  std::optional<SessionSnapshot> giver = event_sender_snapshot(runtime, request.event);
  if (!giver) {
    co_return;
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings) {
    co_return;
  }
  if (!settings->enabled) {
    request.add_key(TextKey::POINT_FEATURE_DISABLED);
    co_return;
  }
  const std::optional<std::vector<std::string>> words =
      decode_payload_tokens(request.utf8(), arguments);
  if (!words) {
    co_return;
  }
  if (words->size() < 2) {
    request.add_key(TextKey::SHARE_INVALID_ARGUMENTS);
    co_return;
  }
  PointTransferRequest transfer{std::move(*giver), *settings, (*words)[1], std::nullopt,
                                std::nullopt};
  if (words->size() > 2) {
    transfer.amount = (*words)[2];
  }
  if (words->size() > 3) {
    transfer.reason = join_reason_words(std::vector<std::string>(words->begin() + 3, words->end()));
  }
  const std::optional<std::string> answer = co_await transfer_points(runtime, std::move(transfer));
  if (!answer) {
    co_return;
  }
  // The answer names users: it is written strictly or not at all.
  const auto bytes = protocol::encode_session_text_strict(request.utf8(), *answer);
  if (!bytes) {
    co_return;
  }
  if (auto frame =
          encode_sender_notice(runtime.max_payload, request.route(), *bytes, request.utf8())) {
    request.replies.push_back(std::move(*frame));
  }
}

boost::asio::awaitable<void> chanserv(ServiceRequest& request, const ServiceVerb& read) {
  if (read.verb == "point") {
    co_await chanserv_point(request, read.arguments);
    co_return;
  }
  if (const auto type = chanserv_verb_message_type(read.verb)) {
    std::string payload(read.arguments);
    co_await run_as_client_message(request, *type, std::move(payload));
    co_return;
  }
  if (read.verb == "muzzle" || read.verb == "unmuzzle") {
    co_return;
  }
  if (read.verb == "help") {
    request.add_lines(chanserv_help_lines(request.runtime.language));
    co_return;
  }
  request.add_invalid(TextKey::INVALID_COMMAND, read.verb);
}

// The typed-twice confirmation of a NickServ password (the third token of the payload):
// the password once it was typed the same way twice in a row, after the notice that
// says so; none (after the notice, if any) otherwise. Only the legacy encoding of a
// typed password is kept between the two typings.
std::optional<std::string> confirmed_password(ServiceRequest& request) {
  const protocol::TokenList tokens = protocol::tokenize_payload(request.payload);
  if (tokens.size() < 3 || !request.runtime.registry) {
    return std::nullopt;
  }
  const std::string_view password = tokens[2].in(request.payload);
  std::string encoded = encode_legacy_password(password);
  const RegisterConfirmation outcome =
      request.runtime.registry->confirm_register_password(*request.event.session, encoded);
  wipe_secret(encoded);
  switch (outcome) {
  case RegisterConfirmation::Stored:
    request.add_key(TextKey::PASS_CONFIRM_PROMPT);
    break;
  case RegisterConfirmation::Mismatch:
    request.add_key(TextKey::PASS_CONFIRM_MISMATCH);
    break;
  case RegisterConfirmation::Confirmed:
    request.add_key(TextKey::PASS_CONFIRM_ACCEPTED);
    return std::string(password);
  case RegisterConfirmation::NoSuchTerminal:
    break;
  }
  return std::nullopt;
}

// Whether the session's login secret, which a registration of the online user keeps, is
// `password`: a password change that refused the typed password left the login password
// there.
bool login_secret_is(const SessionRuntime& runtime, const SessionHandle& session,
                     std::string_view password) {
  std::optional<SessionAccountView> view = runtime.registry->session_account_view(session);
  if (!view) {
    return false;
  }
  const bool same = view->login_secret == password;
  wipe_secret(view->login_secret);
  return same;
}

// NickServ's pass and register: the confirmation, then (register) the level rule, the
// password change as the client's 701 would run it, and (register) the registration of
// the session's own nickname when it is not registered yet. A registration keeps the
// password the user typed or nothing: a password on the deny list is refused with the
// deny list's own text before anything changes, and a password the change refused for
// another rule registers nothing (the login password would otherwise be stored in its
// place).
boost::asio::awaitable<void> nickserv_password(ServiceRequest& request, bool registering) {
  std::optional<std::string> password = confirmed_password(request);
  if (!password) {
    co_return;
  }
  const WipeSecretOnExit wiped(*password);
  std::optional<SessionSnapshot> snapshot;
  if (registering) {
    snapshot = event_sender_snapshot(request.runtime, request.event);
    if (!snapshot) {
      co_return;
    }
    const UserLevel level = snapshot->identity.level;
    const bool allowed = level != UserLevel::Leech &&
                         (level != UserLevel::User || request.runtime.allow_register->load());
    if (!allowed) {
      request.add_key(TextKey::PERMISSION_DENIED_BODY);
      co_return;
    }
    if (password_denied(request.runtime, *password, request.utf8())) {
      request.add_key(TextKey::INVALID_LOGIN_PASSWORD);
      co_return;
    }
  }
  co_await run_as_client_message(request, wire(MessageType::ChangePassword),
                                 std::string(*password));
  if (!snapshot || snapshot->identity.account ||
      !login_secret_is(request.runtime, *request.event.session, *password)) {
    co_return;
  }
  const auto username =
      protocol::encode_session_text_strict(request.utf8(), snapshot->identity.name);
  if (!username) {
    co_return;
  }
  RegisterRequest registration;
  registration.requester = *request.event.session;
  registration.requester_level = snapshot->identity.level;
  registration.actor = snapshot->identity.name;
  registration.reply_sender = request.route();
  registration.utf8 = request.utf8();
  registration.arguments =
      RegisterArguments{*username, *username, std::nullopt, std::nullopt, std::nullopt};
  // The user's own account: the linked servers take its record, not a command.
  registration.relay_to_links = false;
  RegisterResult result =
      co_await register_user_account(request.runtime, request.slot, std::move(registration));
  request.add_frames(std::move(result.frames));
}

boost::asio::awaitable<void> nickserv(ServiceRequest& request, const ServiceVerb& read) {
  if (read.verb == "pass" || read.verb == "register") {
    co_await nickserv_password(request, read.verb == "register");
    co_return;
  }
  if (read.verb == "um" || read.verb == "usermode") {
    std::string modes = protocol::encode_session_text(
        request.utf8(), protocol::decode_session_text_lossy(request.utf8(), read.arguments));
    co_await run_as_client_message(request, wire(MessageType::UserModeRequest), std::move(modes));
    co_return;
  }
  if (read.verb == "ghost") {
    std::string payload(read.arguments);
    co_await run_as_client_message(request, wire(MessageType::Ghost), std::move(payload));
    co_return;
  }
  if (read.verb == "help") {
    request.add_help(525, 532);
    co_return;
  }
  request.add_invalid(TextKey::INVALID_COMMAND, read.verb);
}

// MsgServ's pass: the first argument token becomes the password at once.
boost::asio::awaitable<void> msgserv_password(ServiceRequest& request, std::string_view arguments) {
  const SessionRuntime& runtime = request.runtime;
  const protocol::TokenList tokens = protocol::tokenize_payload(arguments);
  if (tokens.empty()) {
    request.add_key(TextKey::WRONG_NUMBER_OF_ARGUMENTS);
    co_return;
  }
  const std::shared_ptr<LoginAccountCommands> commands = runtime.account_commands;
  if (!commands) {
    co_return;
  }
  std::string password(tokens[0].in(arguments));
  // The linked servers get the password that was stored here: the first word alone, not
  // the words after it, or a user would log in with another password there.
  std::string password_text = protocol::decode_session_text_lossy(request.utf8(), password);
  const WipeSecretOnExit wiped(password_text);
  const SessionHandle requester = *request.event.session;
  const PasswordChangeResult result = co_await commands->change_user_password(
      runtime, request.slot, std::move(password), requester, request.utf8());
  if (result.kind == PasswordChangeResult::Kind::ChangeStored) {
    if (const std::shared_ptr<UserCommandOperations> relay = runtime.user_commands) {
      std::string user_name = result.user_name;
      co_await relay->propagate_password_change(std::move(user_name), std::move(password_text));
    }
    request.add_key(TextKey::MSGSERV_PASSWORD_CHANGED);
  } else if (result.kind == PasswordChangeResult::Kind::ChangeRefused && result.tell_user) {
    // The runtime's one refusal of a password change, as the 701 command gives it.
    request.add_frames(
        fixed_server_text_frames(runtime, TextKey::SHARE_INVALID_ARGUMENTS, request.utf8()));
  }
}

boost::asio::awaitable<void> msgserv(ServiceRequest& request, const ServiceVerb& read) {
  const SessionRuntime& runtime = request.runtime;
  const std::optional<MsgServListing> listing =
      read.verb == "read"       ? std::optional(MsgServListing::All)
      : read.verb == "readnew"  ? std::optional(MsgServListing::Unread)
      : read.verb == "readnew2" ? std::optional(MsgServListing::Delivered)
                                : std::nullopt;
  if (listing) {
    const SessionHandle requester = *request.event.session;
    const NoticeTarget route = request.route();
    request.add_frames(
        co_await msgserv_listing(runtime, requester, route, *listing, request.utf8()));
    co_return;
  }
  MsgServRequest operation{*request.event.session, std::string(read.arguments), request.utf8()};
  if (read.verb == "write") {
    request.add_frames(co_await msgserv_send(runtime, std::move(operation)));
  } else if (read.verb == "delete") {
    request.add_frames(co_await msgserv_delete(runtime, std::move(operation)));
  } else if (read.verb == "clear") {
    request.add_frames(co_await msgserv_clear(runtime, std::move(operation)));
  } else if (read.verb == "pass") {
    co_await msgserv_password(request, read.arguments);
  } else if (read.verb == "help") {
    request.add_lines(msgserv_help_lines(request.runtime.language));
  } else {
    request.add_invalid(TextKey::MSGSERV_INVALID_COMMAND, read.verb);
  }
}

} // namespace

boost::asio::awaitable<EventCompletion> handle_service_message(const SessionRuntime& runtime,
                                                               HandlerSlotScope* slot,
                                                               SessionEvent event,
                                                               ServicePseudoUser service) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  const std::string_view payload = frame->payload.view();
  ServiceRequest request{runtime, slot, event, service, payload, {}};
  if (service == ServicePseudoUser::MsgServ &&
      !runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load()) {
    request.add_key(TextKey::MSGSERV_OFFLINE);
    co_return complete_with_frames(event, std::move(request.replies));
  }
  const ServiceVerb read = read_service_verb(payload, event.utf8);
  switch (service) {
  case ServicePseudoUser::OperServ:
    co_await operserv(request, read);
    break;
  case ServicePseudoUser::NickServ:
    co_await nickserv(request, read);
    break;
  case ServicePseudoUser::ChanServ:
    co_await chanserv(request, read);
    break;
  case ServicePseudoUser::MsgServ:
    co_await msgserv(request, read);
    break;
  }
  co_return complete_with_frames(event, std::move(request.replies));
}

boost::asio::awaitable<EventCompletion> ServiceIntake::answer(const SessionRuntime& runtime,
                                                              HandlerSlotScope* slot,
                                                              SessionEvent&& event,
                                                              ServicePseudoUser service) const {
  return handle_service_message(runtime, slot, std::move(event), service);
}

} // namespace kestrum
