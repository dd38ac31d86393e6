/*
 * Turns encoded frames into channel events, and pings into the text of a pong command.
 * publish_console_frame chains the steps: it splits off the header, decodes the payload, cuts the
 * text at spaces as the type demands and hands the result to the feed. Ping reading is a separate
 * path that takes an already split header, so a caller runs both on the same frame. No state is
 * kept between calls.
 */
#include "service/console_frame_events.hpp"

#include <utility>

#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;

namespace {

// "channel user text" with all three non-empty (public lines and emotes).
std::optional<ConsoleChannelEvent> channel_line_event(ConsoleChannelEventKind kind,
                                                      std::string_view text) {
  const auto first = encoding::split_first_word(text);
  if (!first) {
    return std::nullopt;
  }
  // Splitting only the remainder keeps later spaces in the text: "#a bob hi all" gives "#a", "bob"
  // and "hi all".
  const auto second = encoding::split_first_word(first->rest);
  // `second` has to be tested before its fields are read. Two spaces in a row give an empty word
  // and therefore no event.
  if (!second || first->word.empty() || second->word.empty() || second->rest.empty()) {
    return std::nullopt;
  }
  return ConsoleChannelEvent{kind, std::string(first->word), std::string(second->word),
                             std::string(second->rest)};
}

// "channel user rest" where only the first space is needed (joins and parts).
std::optional<ConsoleChannelEvent> membership_event(ConsoleChannelEventKind kind,
                                                    std::string_view text) {
  const auto first = encoding::split_first_word(text);
  if (!first) {
    return std::nullopt;
  }
  ConsoleChannelEvent event{kind, std::string(first->word), {}, {}};
  // Without a second space the whole remainder is the user: "#a bob" gives sender "bob" and no
  // text, "#a bob 5 10" gives "bob" and "5 10".
  if (const auto second = encoding::split_first_word(first->rest)) {
    event.sender = std::string(second->word);
    event.text = std::string(second->rest);
  } else {
    event.sender = std::string(first->rest);
  }
  return event;
}

} // namespace

std::optional<ConsoleFrameView> read_console_frame(std::string_view frame) noexcept {
  // Guards the reads at offsets 2 and 3 and the substr(4), which would throw inside this noexcept
  // function on a shorter frame. Exactly 4 bytes give an empty payload.
  if (frame.size() < 4) {
    return std::nullopt;
  }
  const auto byte = [frame](std::size_t at) {
    // Going through unsigned char stops sign extension where char is signed: 0xFF would become
    // 0xFFFF and spoil the OR below.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(frame[at]));
  };
  // Low byte first: 0x93 then 0x01 gives 0x0193, which is 403.
  const std::uint16_t type = static_cast<std::uint16_t>(byte(2) | (byte(3) << 8));
  // The payload is a view into the frame's storage and must not outlive it.
  return ConsoleFrameView{type, frame.substr(4)};
}

std::optional<ConsoleChannelEvent> console_channel_event(std::uint16_t message_type,
                                                         std::string_view payload) {
  using Kind = ConsoleChannelEventKind;
  const std::optional<std::string> decoded = protocol::decode_session_text(true, payload);
  if (!decoded) {
    return std::nullopt;
  }
  // `text` points into `decoded`, so the events below copy their parts into strings of their own.
  const std::string_view text = *decoded;
  switch (message_type) {
  case wire(MessageType::PrivateMessage): {
    const auto parts = encoding::split_first_word(text);
    if (!parts || parts->word.empty() || parts->rest.empty()) {
      return std::nullopt;
    }
    return ConsoleChannelEvent{Kind::Private, {}, std::string(parts->word),
                               std::string(parts->rest)};
  }
  case wire(MessageType::ChannelPublic):
    return channel_line_event(Kind::Public, text);
  case wire(MessageType::ChannelEmote): {
    auto event = channel_line_event(Kind::Emote, text);
    // The size test keeps a lone quote, which is both front and back, from counting as a pair. A
    // quoted "waves" has 7 characters, so substr(1, 5) leaves the word; two bare quotes leave an
    // empty text.
    if (event && event->text.size() >= 2 && event->text.front() == '"' &&
        event->text.back() == '"') {
      event->text = event->text.substr(1, event->text.size() - 2);
    }
    return event;
  }
  case wire(MessageType::ErrorMessage):
    if (text.empty()) {
      return std::nullopt;
    }
    return ConsoleChannelEvent{Kind::Notice, {}, {}, std::string(text)};
  case wire(MessageType::ChannelMemberJoined):
    return membership_event(Kind::Joined, text);
  case wire(MessageType::ChannelMemberParted):
    return membership_event(Kind::Parted, text);
  case wire(MessageType::ChannelTopic): {
    const auto parts = encoding::split_first_word(text);
    if (!parts || parts->word.empty()) {
      return std::nullopt;
    }
    return ConsoleChannelEvent{Kind::Topic, std::string(parts->word), {},
                               std::string(parts->rest)};
  }
  default:
    return std::nullopt;
  }
}

bool publish_console_frame(ConsoleChannelFeed& feed, std::string_view frame) {
  const std::optional<ConsoleFrameView> view = read_console_frame(frame);
  if (!view) {
    return false;
  }
  std::optional<ConsoleChannelEvent> event = console_channel_event(view->message_type, view->payload);
  if (!event) {
    return false;
  }
  (void)feed.publish(std::move(*event));
  return true;
}

std::optional<ConsolePingRequest> console_ping_request(std::uint16_t message_type,
                                                       std::string_view payload) {
  if (message_type != wire(MessageType::UserPing)) {
    return std::nullopt;
  }
  const std::string text = protocol::decode_session_text_lossy(true, payload);
  ConsolePingRequest request;
  if (const auto parts = encoding::split_first_word(text)) {
    request.pinger = std::string(parts->word);
    request.rest = std::string(parts->rest);
  } else {
    // With no space `rest` stays unset, which console_pong_command keeps apart from an empty one:
    // "bob" is answered with "bob", but "bob " with "bob ".
    request.pinger = text;
  }
  if (request.pinger.empty()) {
    return std::nullopt;
  }
  return request;
}

std::string console_pong_command(const ConsolePingRequest& request) {
  if (!request.rest) {
    return request.pinger;
  }
  return request.pinger + " " + *request.rest;
}

} // namespace kestrum
