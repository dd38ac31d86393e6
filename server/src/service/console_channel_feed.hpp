#pragma once

// The console channel feed: the channel traffic the server's console user sees (public
// lines, emotes, joins, parts, topics, notices, private messages), published by the
// console session and read by the web console's live views, each view a subscriber of
// its own.
//
// The feed keeps 256 events that some view has not taken yet; a view that falls further
// behind loses the oldest, and its next receive says how many it missed
// (async/broadcast_channel.hpp). A view that subscribes later sees only later events,
// and an event published while no view is subscribed is dropped. Thread-safe: any task
// publishes, any task subscribes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "async/broadcast_channel.hpp"

namespace kestrum {

// The kinds of console channel events, with their fixed numbers.
enum class ConsoleChannelEventKind : std::uint8_t {
  Public = 0,
  Emote = 1,
  Joined = 2,
  Parted = 3,
  Topic = 4,
  Notice = 5,
  Private = 6,
};

struct ConsoleChannelEvent {
  ConsoleChannelEventKind kind = ConsoleChannelEventKind::Public;
  std::string channel; // empty for private messages and notices
  std::string sender;
  std::string text;

  friend bool operator==(const ConsoleChannelEvent&, const ConsoleChannelEvent&) = default;
};

using ConsoleChannelFeed = BroadcastChannel<ConsoleChannelEvent>;

inline constexpr std::size_t kConsoleChannelFeedCapacity = 256;

// A new feed of kConsoleChannelFeedCapacity events, with no subscriber.
[[nodiscard]] inline std::shared_ptr<ConsoleChannelFeed> new_console_channel_feed() {
  return std::make_shared<ConsoleChannelFeed>(kConsoleChannelFeedCapacity);
}

} // namespace kestrum
