/*
 * Turns a requester below the gate's minimum level into the frames that refuse it, taking the
 * level and the notice setting from one registry summary so that both come from the same read.
 */
#include "dispatch/level_gate.hpp"

#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::optional<SessionReplyBlocks> refusal_below_level(const SessionRuntime& runtime,
                                                      const SessionEvent& event,
                                                      const LevelGate& gate) {
  if (!event.session || !runtime.registry) {
    return std::nullopt;
  }
  const SessionSummary requester = runtime.registry->session_summary(*event.session);
  if (!requester.found() || at_least(requester.level_or_leech(), gate.minimum)) {
    return std::nullopt;
  }
  // An engaged but empty list still refuses: there are no frames to answer with, whereas nullopt
  // would let the operation run.
  if (gate.below == LevelRefusal::NoticeWhileShown && requester.error_notice_off) {
    return SessionReplyBlocks{};
  }
  // ErrorMessage has no notice target, so notice_route is not asked for one.
  const std::optional<NoticeTarget> route =
      gate.below == LevelRefusal::ErrorMessage ? std::nullopt : notice_route(event);
  const bool quiet = requester.error_notice_off;
  const std::string text = protocol::encode_session_text(
      event.utf8, lookup_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language).text());
  return build_notice_frames(runtime.max_payload, quiet, route, text, event.utf8);
}

} // namespace kestrum
