#pragma once

// ConsoleSessionHolder: the web console's way to the server's console user. The routes
// never hold the console session itself: each request copies what it needs (the
// console's name and encoding) and runs its work as one session event of the console
// user through the registered session runtime, so the protocol's own checks for a
// Console-level user apply. Which session is the console's is looked up per call, so a
// rename between two requests is simply seen by the next one.
//
// run_event runs one client message as the console user and answers the frames
// addressed to the console (an empty list when nothing was answered) and, for a private
// message or speech, whether the delivery dropped a copy of it; none when there is
// no live console session, the runtime failed, or the event ended without an answer. A
// join or part carries the notices for the channel's other members: they are delivered
// when the answer is released, after the caller has handed the console its own frames
// (or when the answer is dropped).
//
// browse runs the browse request (211) and answers its stream of result frames; none
// as run_event.
//
// drops_private_text tells whether the server would drop the console's private message of
// that text without a word to the sender (private_text_dropped_silently,
// delivery/messages/private_message_delivery.hpp: longer than the live private-message
// limit once written in the console's encoding, blank, or rich text while that is off),
// so the route refuses it instead of reporting it sent. refuses_private_messages tells
// the same of the recipient: online, here or behind a link, with the MSG user mode
// (recipient_refuses_private_messages, the same header), whose messages the server drops
// without a word. drops_channel_text tells the same of the console's speech in a
// channel: rich text ("{\rtf") while channelRtfEnabled is off, which no member hears and
// the speaker is not told of.
//
// route_reply hands frames to the console session's outbox within its byte budget, as
// the console would have seen them; never waits (route_console_reply: an empty list is
// dropped silently, a full or closed outbox writes "KESTRUM_CONSOLE_REPLY_DEGRADED
// route=<label> reason=full|closed frames=<n>").
//
// Thread-safe: any number of requests use one holder at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/live/events_topics.hpp"
#include "async/wake_bell.hpp"
#include "channels/records/channel.hpp"
#include "documents/admin_api/console_documents.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "runtime/deferred_release.hpp"
#include "runtime/session_frame_stream.hpp"

namespace kestrum {

struct ConsoleIdentity {
  std::string name;
  bool utf8 = true;
  std::uint8_t level = 5;
};

// The client messages the web console sends as the console user.
enum class ConsoleEventKind : std::uint8_t {
  Join = 0,           // 400 "<channel>"
  Part = 1,           // 401 "<channel>"
  Speak = 2,          // 402 "<channel> <text>"
  PrivateMessage = 3, // 205 "<target> <text>"
  Whois = 4,          // 603 "<target>"
};

struct ConsoleEventAnswer {
  std::vector<protocol::SharedBytes> frames;
  DeferredRelease notifications;
  // A private message or speech the delivery dropped for a recipient it was meant for
  // (an outbox that refused it, a frame too long to send): the server tells its sender
  // nothing of it, so the event's receipt does (runtime/delivery_receipt.hpp).
  bool dropped = false;
};

class ConsoleSessionHolder {
public:
  virtual ~ConsoleSessionHolder() = default;

  // The console user as it is now; none without a live console session.
  [[nodiscard]] virtual std::optional<ConsoleIdentity> identity() const = 0;

  // `payload`: the message's payload, already in the console's encoding.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<ConsoleEventAnswer>>
  run_event(ConsoleEventKind kind, std::string payload) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<FrameStreamReceiver>>
  browse(std::string payload) = 0;

  // `text`: UTF-8. False without a live console session (the event then answers).
  [[nodiscard]] virtual bool drops_private_text(std::string_view text) const = 0;
  // `target`: UTF-8. False without a live console session.
  [[nodiscard]] virtual bool refuses_private_messages(std::string_view target) const = 0;
  // `text`: UTF-8. False without a live console session.
  [[nodiscard]] virtual bool drops_channel_text(std::string_view text) const = 0;

  virtual void route_reply(std::vector<protocol::SharedBytes> frames, std::string_view label) = 0;

  // The display names of the console user's channels; empty when none, or unreadable.
  [[nodiscard]] virtual std::vector<std::string> channels() const = 0;
  // The channel's members as the console sees them; none for an unknown or refused
  // channel, or an unreadable registry.
  [[nodiscard]] virtual std::optional<std::vector<MemberLine>> members(std::string_view channel) const = 0;
  // Every terminal of the user `name`: local ones first, then those the user directory
  // records behind links; empty when unreadable.
  [[nodiscard]] virtual std::vector<admin_api::WhoisTerminalRow> terminals(std::string_view name) const = 0;
  // A new receiver of the console channel feed, ringing `bell`; none without a feed.
  [[nodiscard]] virtual std::optional<ConsoleChannelReceiver> subscribe(std::shared_ptr<WakeBell> bell) = 0;
};

} // namespace kestrum
