/*
 * Connects session events to the transfer and direct-browse code. Each handler works out the reply
 * frames for one event and ends in complete_with_frames, with an empty list when there is nothing
 * to say. The two invalid-argument handlers share one helper, while the browse handler decodes its
 * frame and awaits the relay. Both browse and transfer code work from the relay record assembled
 * here from the runtime.
 */
#include "delivery/transfers/transfer_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "delivery/transfers/direct_browse_relay.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

// "Invalid arguments" for the event's sender, unless it is gone or hides error notices.
SessionReplyBlocks invalid_arguments_reply(const SessionRuntime& runtime, const SessionEvent& event) {
  // The snapshot is taken when the event is handled, so a sender that left while the event was
  // waiting gets nothing.
  const std::optional<SessionSnapshot> sender = event_sender_snapshot(runtime, event);
  if (!sender || sender->identity.error_notice_off) {
    return {};
  }
  return encode_error_frames(runtime.max_payload,
                             render_invalid_arguments(runtime.language, event.utf8), true);
}

} // namespace

TransferRelay transfer_relay_of(const SessionRuntime& runtime) {
  std::shared_ptr<const TransferContext> context = runtime.transfer;
  // The transfer code dereferences the relay's context without a test, so a runtime without one
  // gets an empty context instead of a null pointer.
  if (!context) {
    context = std::make_shared<const TransferContext>();
  }
  std::string leech = level_display_name(runtime, UserLevel::Leech);
  // Copied out before the braces below move the context away. Initialisers in braces run left to
  // right, so reading context->channels after the move would go through a null pointer.
  std::shared_ptr<const ChannelMembershipPort> channels = context->channels;
  return TransferRelay{user_egress_of(runtime), std::move(context), runtime.language,
                       std::move(leech), std::move(channels)};
}

boost::asio::awaitable<EventCompletion>
run_p2p_delivery_invalid_arguments_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                         SessionEvent event) {
  SessionReplyBlocks frames = invalid_arguments_reply(runtime, event);
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_direct_browse_invalid_arguments_event(const SessionRuntime& runtime,
                                          HandlerSlotScope* /*slot*/, SessionEvent event) {
  SessionReplyBlocks frames = invalid_arguments_reply(runtime, event);
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_direct_browse_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                        SessionEvent event) {
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  // get_if gives null when the event carries another kind of content, and such an event still
  // completes, with no frames.
  if (content == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const auto decoded = protocol::decode_direct_browse(content->frame);
  if (!decoded.is_parsed()) {
    co_return complete_with_frames(event, {});
  }
  // The relay and the request are locals of this coroutine, so they stay alive until the awaited
  // call has finished.
  const TransferRelay relay = transfer_relay_of(runtime);
  const protocol::DirectBrowseRequest request = decoded.value();
  const SessionHandle sender = *event.session;
  TransferFrames frames = co_await relay_direct_browse(relay, sender, request, event.utf8);
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
