#pragma once

// How the channel moderation events answer their requester: a text of the protocol text
// catalogue in the runtime's language, written strictly in the session's code page, as
// one 404 error message, or as a notice from the event's route (a service pseudo-user or
// a channel, notice_route) when the command came through one. Error answers are left
// out while the requester has switched its ERROR user mode off and there is no route;
// a text that cannot be written gives no frame.
//
// A plain value over the runtime it was made from; thread-safe as far as that is.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "delivery/egress/user_egress.hpp"
#include "registry/session_record.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_keys.hpp"
#include "texts/text_template.hpp"

namespace kestrum {

struct SessionRuntime;

struct ChannelCommandReply {
  const SessionRuntime* runtime = nullptr;
  std::optional<NoticeTarget> route;
  bool utf8 = false;
  bool hide_errors = false; // ERROR mode off and no route

  // The reply of `event` for the requester of `snapshot`.
  [[nodiscard]] static ChannelCommandReply
  of(const SessionRuntime& runtime, const SessionEvent& event, const SessionSnapshot& snapshot);

  // One frame of `text` (UTF-8); none when suppressed (`suppressible` and hide_errors)
  // or not writable.
  [[nodiscard]] FrameList text(std::string_view text, bool suppressible = true) const;
  // text() of the catalogue text `key` with `arguments`.
  [[nodiscard]] FrameList key(ProtocolTextKey key, std::initializer_list<TextArg> arguments = {},
                              bool suppressible = true) const;
};

// The message a frame decoder reads.
template <class Decode>
using DecodedMessage =
    std::decay_t<decltype(std::declval<Decode>()(std::declval<const protocol::Frame&>()).value())>;

// The message `decode` reads from the event's frame; none when the event carries no
// frame or the decoder does not answer parsed.
template <class Decode>
[[nodiscard]] auto decoded_event_message(const SessionEvent& event, Decode&& decode)
    -> std::optional<DecodedMessage<Decode>> {
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return std::nullopt;
  }
  auto decoded = decode(content->frame);
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  return std::move(decoded.value());
}

// A channel command as its handler goes on with it: who asked, how to answer them, and
// what the event's frame said.
template <class Message>
struct ChannelCommand {
  SessionSnapshot requester;
  ChannelCommandReply reply;
  Message message;
};

// The sender of an event and its reply.
struct ChannelRequester {
  SessionSnapshot snapshot;
  ChannelCommandReply reply;
};

// The sender of `event`; none when the sender is gone or the runtime has no channel
// registry.
[[nodiscard]] std::optional<ChannelRequester> channel_requester(const SessionRuntime& runtime,
                                                                const SessionEvent& event);

// The command `event` carries, its frame read by `decode`; otherwise what its handler
// returns: RuntimeFailure where channel_requester has none, and for a frame `decode`
// does not read, the event completed with the requester's `malformed` text.
template <class Decode>
[[nodiscard]] auto decoded_channel_command(const SessionRuntime& runtime, SessionEvent& event,
                                           Decode&& decode, ProtocolTextKey malformed)
    -> std::expected<ChannelCommand<DecodedMessage<Decode>>, EventCompletion> {
  auto requester = channel_requester(runtime, event);
  if (!requester) {
    return std::unexpected(EventCompletion::RuntimeFailure);
  }
  auto message = decoded_event_message(event, decode);
  if (!message) {
    return std::unexpected(complete_with_frames(event, requester->reply.key(malformed)));
  }
  return ChannelCommand<DecodedMessage<Decode>>{std::move(requester->snapshot), requester->reply,
                                                std::move(*message)};
}

// The runtime's delivery service, or, for a runtime without one, a service of its own
// over the runtime's registry and user directory; null when there is no registry.
class ChannelEventEgress {
public:
  explicit ChannelEventEgress(const SessionRuntime& runtime);
  ChannelEventEgress(const ChannelEventEgress&) = delete;
  ChannelEventEgress& operator=(const ChannelEventEgress&) = delete;

  [[nodiscard]] const UserEgress* get() const noexcept { return egress_; }

private:
  std::optional<UserEgress> own_;
  const UserEgress* egress_ = nullptr;
};

// Appends `more` to `frames`.
void append_frames(FrameList& frames, FrameList more);

} // namespace kestrum
