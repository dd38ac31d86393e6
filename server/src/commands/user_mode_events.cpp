#include "commands/user_mode_events.hpp"

#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "commands/cloak_change.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

CloakRequest cloak_request_of(std::string_view argument) noexcept {
  if (argument == "1") {
    return CloakRequest::On;
  }
  if (argument == "0") {
    return CloakRequest::Off;
  }
  return CloakRequest::Toggle;
}

// A refusal notice: through the route whatever the ERROR mode, else a 404 unless the
// requester switched ERROR notices off.
SessionReplyBlocks refusal_frames(const SessionRuntime& runtime, const SessionEvent& event,
                                  std::string_view text) {
  const SessionSummary summary = runtime.registry->session_summary(*event.session);
  const bool quiet = summary.found() && summary.error_notice_off;
  return build_notice_frames(runtime.max_payload, quiet, notice_route(event),
                             protocol::encode_session_text(event.utf8, text), event.utf8);
}

boost::asio::awaitable<void> relay_privileged(const SessionRuntime& runtime,
                                              std::uint16_t message_type, std::string payload) {
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    co_await hook->broadcast_privileged_to_links(message_type, std::move(payload));
  }
}

// Every mode the requester may see with "+" (shown) or "-" (hidden), in table order.
std::string signed_mode_list(std::uint64_t mask, bool privileged) {
  std::string text;
  for (const protocol::UserModeEntry& entry : protocol::user_mode_table()) {
    if (entry.privileged && !privileged) {
      continue;
    }
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.push_back((mask & entry.bit) != 0 ? '-' : '+');
    text.append(entry.name);
  }
  return text;
}

SessionReplyBlocks mode_listing(const SessionRuntime& runtime, const SessionEvent& event,
                                const ModeState& state) {
  const bool privileged = is_moderator_or_above(state.level);
  SessionReplyBlocks frames;
  if (const std::optional<NoticeTarget> route = notice_route(event)) {
    if (auto frame = encode_notice_frame(runtime.max_payload, route,
                                         signed_mode_list(state.mode_mask, privileged),
                                         event.utf8)) {
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
  if (auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::UserModeRequest),
                                          protocol::user_mode_names(state.mode_mask, privileged),
                                          runtime.max_payload)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

SessionReplyBlocks mode_help(const SessionRuntime& runtime, const SessionEvent& event,
                             const ModeState& state) {
  const std::optional<NoticeTarget> route = notice_route(event);
  SessionReplyBlocks frames;
  for (const std::string& line :
       render_usermode_help(runtime.language, is_moderator_or_above(state.level), event.utf8)) {
    std::optional<protocol::SharedBytes> frame;
    if (route) {
      frame = encode_notice_frame(runtime.max_payload, route, line, event.utf8);
    } else if (auto error = protocol::encode_error_message(line, runtime.max_payload)) {
      frame = std::move(*error);
    }
    if (frame) {
      frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_cloak_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  if (!event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const std::string argument = event_payload_text(event);
  const CloakRequest request = cloak_request_of(argument);
  const CloakOutcome outcome = runtime.registry->set_cloak_state(*event.session, request);
  switch (outcome.kind) {
  case CloakOutcome::Kind::NotFound:
    DiagnosticLine("KESTRUM_CLOAK_DEGRADED stale-owner").emit();
    co_return complete_with_frames(event, {});
  case CloakOutcome::Kind::Unchanged: {
    const std::string text =
        render_cloak_state_error(runtime.language, request == CloakRequest::On ? 1 : 0, true);
    co_return complete_with_frames(event, refusal_frames(runtime, event, text));
  }
  case CloakOutcome::Kind::NotPermitted: {
    const std::string text =
        render_protocol_text(K::CLOAK_PERMISSION_DENIED, runtime.language,
                             {{"server_alias", announced_server_name(runtime)}});
    co_return complete_with_frames(event, refusal_frames(runtime, event, text));
  }
  case CloakOutcome::Kind::Changed:
    break;
  }
  const CloakChange& change = *outcome.change;
  auto relay = broadcast_cloak_to_links(runtime, change.name, change.cloaked);
  co_await std::move(relay);
  SessionReplyBlocks reply =
      finish_cloak_change(runtime, change, *event.session, notice_route(event), event.utf8);
  co_return complete_with_frames(event, std::move(reply));
}

boost::asio::awaitable<EventCompletion>
run_user_mode_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  if (!event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const std::optional<ModeState> state = runtime.registry->mode_state(*event.session);
  if (!state) {
    co_return complete_with_frames(event, {});
  }
  const std::string mode_text = event_payload_text(event);
  if (encoding::ascii_lowercase(mode_text) == "help") {
    co_return complete_with_frames(event, mode_help(runtime, event, *state));
  }
  if (mode_text.empty()) {
    co_return complete_with_frames(event, mode_listing(runtime, event, *state));
  }
  const UserModeOutcome outcome = runtime.registry->apply_user_mode(*event.session, mode_text);
  if (outcome.kind != UserModeOutcome::Kind::Changed) {
    co_return complete_with_frames(event, {});
  }
  const UserModeChange& change = *outcome.change;
  co_await relay_privileged(runtime, protocol::wire(protocol::MessageType::UserModeRequest),
                            change.name + " " + mode_text);
  if (change.account && runtime.login_authority) {
    const auto stored = co_await runtime.login_authority->store_user_mode_state(
        *change.account, change.mode_mask,
        change.wallop_notice_off ? WallopPreference::Hidden : WallopPreference::Visible);
    if (!stored) {
      DiagnosticLine("KESTRUM_USER_MODE_DEGRADED persistence").emit();
    }
  }
  co_return complete_with_frames(event, {});
}

} // namespace kestrum
