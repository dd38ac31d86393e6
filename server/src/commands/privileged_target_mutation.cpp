#include "commands/privileged_target_mutation.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

using MutationOutcome = PrivilegedTargetOutcome;

constexpr std::uint8_t kLargestSpeed = 10;
constexpr std::string_view kMutationDegraded = "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED";


// Replies to the requester: built only for a session whose ERROR notices are on.
struct MutationReplies {
  const SessionRuntime& runtime;
  bool enabled = false;
  bool utf8 = false;

  [[nodiscard]] PrivilegedTargetMutationResult reject(std::optional<std::string> bytes) const {
    return {encode_error_frames(runtime.max_payload, bytes, enabled), MutationOutcome::Rejected};
  }
  [[nodiscard]] PrivilegedTargetMutationResult reject_text(ProtocolTextKey key,
                                                           std::initializer_list<TextArg> args = {}) const {
    return reject(protocol::encode_session_text(utf8, render_protocol_text(key, runtime.language, args)));
  }
  [[nodiscard]] PrivilegedTargetMutationResult reject_offline(std::string_view nick_bytes) const {
    return {offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload, nick_bytes,
                                utf8, !enabled),
            MutationOutcome::Rejected};
  }
};

// Reads each byte as a Latin-1 character.
std::string latin1_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (encoding::is_ascii(byte)) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// The session requester is still there with the nick and level it asked with; a linked
// requester always is (its command re-confirms it).
bool requester_current(const SessionRuntime& runtime, const PrivilegedTargetRequester& requester) {
  if (!requester.session) {
    return true;
  }
  const SessionSummary now = runtime.registry->session_summary(*requester.session);
  return now.found() && now.name == requester.nick && is_level_number(now.level, requester.level);
}

// What follows the first two fields of the payload, decoded (the target nick when the
// payload does not decode).
std::string mutation_comment(const PrivilegedTargetMutationRequest& request,
                             std::string_view target) {
  const std::optional<std::string> whole =
      protocol::decode_session_text(request.utf8, request.command.payload);
  const std::string text = whole.value_or(std::string(target));
  std::size_t at = 0;
  for (int field = 0; field < 2; ++field) {
    const std::size_t space = text.find(' ', at);
    if (space == std::string::npos) {
      return {};
    }
    at = space + 1;
  }
  return text.substr(at);
}

boost::asio::awaitable<bool> change_answered(DelegatedChangeReceiver receiver,
                                             std::optional<DelegatedChangeOutcome>& answer) {
  answer = co_await receiver.wait();
  co_return answer.has_value();
}

// Gives every other terminal of the target the new port; each failure is one line.
void follow_with_siblings(const SessionRuntime& runtime, const SessionHandle& target,
                          std::uint16_t port) {
  for (const SessionSnapshot& sibling : runtime.registry->sibling_session_snapshots(target)) {
    const auto set = runtime.registry->set_data_port(sibling.handle, std::nullopt, port);
    if (!set) {
      DiagnosticLine(std::string(kMutationDegraded) + " data-port-sibling")
          .field("error", error_text(set.error()))
          .emit();
    }
  }
}

// A speed the target already has: its other terminals are brought to it too, so that a
// user logged in several times shows one speed after the operator's word (a terminal
// that already has it is left alone; each failure is one line).
void speed_to_siblings(const SessionRuntime& runtime, const PrivilegedTargetRequester& requester,
                       const SessionHandle& target, std::uint8_t speed) {
  for (const SessionSnapshot& sibling : runtime.registry->sibling_session_snapshots(target)) {
    if (sibling.identity.link_speed == speed) {
      continue;
    }
    std::optional<SessionRegistryError> failed;
    if (requester.session) {
      const auto set = runtime.registry->set_link_speed_as(*requester.session, sibling.handle, speed);
      if (!set) {
        failed = set.error();
      } else if (set->outcome == LinkSpeedChange::Outcome::NotFound) {
        failed = SessionRegistryError::ReservationNotFound;
      }
    } else if (runtime.registry->set_link_speed(sibling.handle, speed).outcome ==
               LinkSpeedChange::Outcome::NotFound) {
      failed = SessionRegistryError::ReservationNotFound;
    }
    if (failed) {
      DiagnosticLine(std::string(kMutationDegraded) + " speed-sibling")
          .field("error", error_text(*failed))
          .emit();
    }
  }
}

// Sends the 613 "<value as typed>" to every local terminal of the target; false when no
// terminal took it.
bool tell_port_to_terminals(const SessionRuntime& runtime, const SessionHandle& target,
                            std::string_view value) {
  const auto frame =
      protocol::encode_frame(wire(MessageType::DataPortRequest), value, runtime.max_payload);
  if (!frame) {
    return false;
  }
  std::vector<SessionSnapshot> terminals = runtime.registry->sibling_session_snapshots(target);
  bool told = runtime.registry->offer_frame(target, *frame);
  for (const SessionSnapshot& terminal : terminals) {
    told = runtime.registry->offer_frame(terminal.handle, *frame) || told;
  }
  return told;
}

} // namespace

boost::asio::awaitable<PrivilegedTargetMutationResult>
run_privileged_target_mutation(const SessionRuntime& runtime,
                               PrivilegedTargetMutationRequest request) {
  if (!runtime.registry) {
    co_return PrivilegedTargetMutationResult{};
  }
  const PrivilegedTargetRequester& requester = request.requester;
  MutationReplies replies{runtime, false, request.utf8};
  if (requester.session) {
    const SessionSummary summary = runtime.registry->session_summary(*requester.session);
    replies.enabled = summary.found() && !summary.error_notice_off;
  }
  const protocol::DataPortRequest& command = request.command;
  const bool speed = command.kind == protocol::PortOrSpeed::Kind::LinkSpeed;

  const UserLevel needed = speed ? UserLevel::Moderator : UserLevel::Admin;
  if (!at_least(requester.level, needed)) {
    co_return speed ? replies.reject_text(ProtocolTextKey::PERMISSION_DENIED_BODY)
                    : replies.reject(render_alter_port_level_denied(runtime.language, request.utf8));
  }
  if (command.nick.empty() || command.value.empty()) {
    co_return replies.reject_text(ProtocolTextKey::SHARE_INVALID_ARGUMENTS);
  }
  const std::optional<protocol::PortOrSpeed> value = protocol::read_port_or_speed(command);
  if (speed && (!value || value->value > kLargestSpeed)) {
    co_return replies.reject(render_invalid_speed(runtime.language, request.utf8));
  }
  const std::optional<std::string> target = protocol::decode_session_text(request.utf8, command.nick);
  if (!target) {
    co_return replies.reject_text(ProtocolTextKey::UNDECODABLE_ARGUMENTS);
  }
  const std::optional<OnlineUser> found = find_online_user(user_egress_of(runtime), *target);
  if (!found) {
    co_return replies.reject_offline(command.nick);
  }
  if (!outranks(requester.level, found->user.level)) {
    if (speed) {
      co_return replies.reject_text(ProtocolTextKey::PERMISSION_DENIED_BODY);
    }
    const std::string access =
        render_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language, {});
    co_return replies.reject_text(ProtocolTextKey::ALTER_PORT_TARGET_DENIED, {{"access", access}});
  }
  if (!speed && !value) {
    const std::optional<std::string> typed = protocol::decode_session_text(request.utf8, command.value);
    if (!typed) {
      co_return replies.reject_text(ProtocolTextKey::UNDECODABLE_ARGUMENTS);
    }
    co_return replies.reject(render_invalid_port(runtime.language, *typed, request.utf8));
  }
  if (speed && found->link_speed == value->value) {
    if (const auto* local = std::get_if<LocalUserLocation>(&found->user.location)) {
      speed_to_siblings(runtime, requester, local->handle, static_cast<std::uint8_t>(value->value));
    }
    co_return replies.reject(render_speed_already(runtime.language, *target,
                                                  latin1_text(command.value), request.utf8));
  }
  if (!requester_current(runtime, requester)) {
    co_return PrivilegedTargetMutationResult{};
  }
  const std::string comment = mutation_comment(request, *target);
  const auto* local = std::get_if<LocalUserLocation>(&found->user.location);
  if (local == nullptr) {
    // A user behind a link is changed by its own server, which the command reaches too.
    co_return PrivilegedTargetMutationResult{{}, MutationOutcome::Completed};
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  std::optional<DelegatedChangeOutcome> answer;
  if (speed) {
    auto started = runtime.registry->change_link_speed(executor, requester.session, local->handle,
                                                       static_cast<std::uint8_t>(value->value));
    if (!started || !co_await change_answered(std::move(*started), answer)) {
      DiagnosticLine(std::string(kMutationDegraded) + " speed-lifecycle").emit();
      co_return PrivilegedTargetMutationResult{};
    }
    if (!requester_current(runtime, requester)) {
      co_return PrivilegedTargetMutationResult{};
    }
    const auto* changed = std::get_if<LinkSpeedChangeOutcome>(&*answer);
    if (changed == nullptr || !*changed) {
      DiagnosticLine(std::string(kMutationDegraded) + " speed-lifecycle").emit();
      co_return PrivilegedTargetMutationResult{};
    }
    if ((*changed)->outcome == LinkSpeedChange::Outcome::Unchanged) {
      speed_to_siblings(runtime, requester, local->handle, static_cast<std::uint8_t>(value->value));
      co_return replies.reject(render_speed_already(runtime.language, *target,
                                                    latin1_text(command.value), request.utf8));
    }
    if ((*changed)->outcome != LinkSpeedChange::Outcome::Changed) {
      DiagnosticLine(std::string(kMutationDegraded) + " speed-target-gone").emit();
      co_return PrivilegedTargetMutationResult{};
    }
  } else {
    std::string port_text = std::to_string(value->value);
    auto started = runtime.registry->change_data_port(executor, requester.session, local->handle,
                                                      std::nullopt, value->value,
                                                      std::move(port_text));
    const bool answered = started && co_await change_answered(std::move(*started), answer);
    const auto* changed = answered ? std::get_if<DataPortChangeOutcome>(&*answer) : nullptr;
    if (changed == nullptr || !*changed) {
      DiagnosticLine(std::string(kMutationDegraded) + " data-port-lifecycle").emit();
      co_return PrivilegedTargetMutationResult{};
    }
    follow_with_siblings(runtime, local->handle, value->value);
    if (!requester_current(runtime, requester)) {
      co_return PrivilegedTargetMutationResult{};
    }
    if (!tell_port_to_terminals(runtime, local->handle, command.value)) {
      DiagnosticLine(std::string(kMutationDegraded) + " target-notification").emit();
    }
  }
  if (!requester_current(runtime, requester)) {
    co_return PrivilegedTargetMutationResult{};
  }

  const std::string value_text = std::to_string(value->value);
  if (speed) {
    const std::string shown =
        protocol::decode_session_text(request.utf8, command.value).value_or(value_text);
    NoticeFields fields(notice_kind_id(NoticeKind::SpeedChange), 1, requester.nick, *target);
    fields.fields.emplace_back(notice_field_id(NoticeField::Speed), shown);
    (void)operator_notice_privileged_target(
        runtime, protocol::kUserModeChange,
        render_alter_speed_notice(runtime.language, requester.nick, *target, shown),
        std::move(fields));
  } else {
    NoticeFields fields(notice_kind_id(NoticeKind::PortChange), 1, requester.nick, *target);
    fields.fields.emplace_back(notice_field_id(NoticeField::Value), value_text);
    fields.fields.emplace_back(notice_field_id(NoticeField::Reason), comment);
    (void)operator_notice_privileged_target(
        runtime, protocol::kUserModeChange,
        render_alter_port_notice(runtime.language, requester.nick, *target, value_text, comment),
        std::move(fields));
  }
  co_return PrivilegedTargetMutationResult{{}, MutationOutcome::Completed};
}

} // namespace kestrum
