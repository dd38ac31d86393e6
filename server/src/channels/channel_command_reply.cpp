/*
 * Builds the answers of channel commands. A handler first obtains the sender's snapshot together
 * with a reply value, which fixes route, code page and error suppression for that event; later
 * texts are rendered, encoded and framed from that value alone. The reply points at the runtime
 * without owning it, so the runtime must outlive it.
 */
#include "channels/channel_command_reply.hpp"

#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

ChannelCommandReply ChannelCommandReply::of(const SessionRuntime& runtime,
                                            const SessionEvent& event,
                                            const SessionSnapshot& snapshot) {
  ChannelCommandReply reply;
  reply.runtime = &runtime;
  reply.route = notice_route(event);
  reply.utf8 = event.utf8;
  reply.hide_errors = snapshot.identity.error_notice_off && !reply.route;
  return reply;
}

std::optional<ChannelRequester> channel_requester(const SessionRuntime& runtime,
                                                  const SessionEvent& event) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || !runtime.channel_registry) {
    return std::nullopt;
  }
  // Made before the return, which moves the snapshot this reads from.
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *requester);
  return ChannelRequester{std::move(*requester), reply};
}

FrameList ChannelCommandReply::text(std::string_view text, bool suppressible) const {
  if (suppressible && hide_errors) {
    return {};
  }
  const auto bytes = protocol::encode_session_text_strict(utf8, text);
  if (!bytes) {
    return {};
  }
  auto frame = encode_notice_frame(runtime->max_payload, route, *bytes, utf8);
  if (!frame) {
    return {};
  }
  return FrameList{std::move(*frame)};
}

FrameList ChannelCommandReply::key(ProtocolTextKey key, std::initializer_list<TextArg> arguments,
                                   bool suppressible) const {
  // Tested before rendering, so a suppressed answer costs no template work; text() applies the
  // same test to callers that come to it directly.
  if (suppressible && hide_errors) {
    return {};
  }
  return text(render_protocol_text(key, runtime->language, arguments), suppressible);
}

ChannelEventEgress::ChannelEventEgress(const SessionRuntime& runtime) : egress_(runtime.egress.get()) {
  // The fallback lives in own_ and egress_ points into this same object; a copy would point into
  // the object it was copied from, hence the deleted copies.
  if (egress_ == nullptr && runtime.registry) {
    own_.emplace(runtime.registry, runtime.user_directory, runtime.max_payload);
    egress_ = &*own_;
  }
}

void append_frames(FrameList& frames, FrameList more) {
  for (protocol::SharedBytes& frame : more) {
    frames.push_back(std::move(frame));
  }
}

} // namespace kestrum
