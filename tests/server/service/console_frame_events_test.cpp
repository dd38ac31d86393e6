/*
 * Checks how frames queued for the console turn into channel feed events and ping replies. Each
 * channel case goes first through the parser as type and payload, then as a whole encoded frame
 * through the publisher, and both must agree on whether there is an event. The ping cases go
 * through the request parser and, where a request results, on to the text of the pong.
 */
#include "service/console_frame_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

TEST(ConsoleFrameEvents, ChannelTrafficBecomesFeedEvents) {
  using Kind = ConsoleChannelEventKind;
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    std::optional<ConsoleChannelEvent> event;
  };
  // Fields end at single spaces and the last one takes the rest unchanged. "#lobby bob hello  big
  // world" gives "#lobby", "bob" and "hello  big   world". A public line needs text after the
  // name, but a join does not: "#lobby carol" is an event with empty text. Payloads that are not
  // valid UTF-8 give no event.
  const std::vector<Case> cases = {
      {"a private message", 205, "alice hi there", ConsoleChannelEvent{Kind::Private, "", "alice", "hi there"}},
      {"a private message with no text", 205, "alice ", std::nullopt},
      {"a private message without a sender", 205, " hi", std::nullopt},
      {"a public line keeps its inner spaces", 403, "#lobby bob hello  big   world",
       ConsoleChannelEvent{Kind::Public, "#lobby", "bob", "hello  big   world"}},
      {"a public line without text", 403, "#lobby bob ", std::nullopt},
      {"a public line with one field", 403, "#lobby", std::nullopt},
      {"an emote in quotes loses them", 824, "#lobby bob \"waves\"",
       ConsoleChannelEvent{Kind::Emote, "#lobby", "bob", "waves"}},
      {"an emote of one quote keeps it", 824, "#lobby bob \"",
       ConsoleChannelEvent{Kind::Emote, "#lobby", "bob", "\""}},
      {"an emote quoted on one side only", 824, "#lobby bob \"waves",
       ConsoleChannelEvent{Kind::Emote, "#lobby", "bob", "\"waves"}},
      {"a notice", 404, "server restarts soon", ConsoleChannelEvent{Kind::Notice, "", "", "server restarts soon"}},
      {"an empty notice", 404, "", std::nullopt},
      {"a join with its figures", 406, "#lobby carol 12 3",
       ConsoleChannelEvent{Kind::Joined, "#lobby", "carol", "12 3"}},
      {"a join with the user only", 406, "#lobby carol", ConsoleChannelEvent{Kind::Joined, "#lobby", "carol", ""}},
      {"a join without a space", 406, "#lobby", std::nullopt},
      {"a part", 407, "#lobby carol 12 3", ConsoleChannelEvent{Kind::Parted, "#lobby", "carol", "12 3"}},
      {"a topic", 410, "#lobby talk about  things",
       ConsoleChannelEvent{Kind::Topic, "#lobby", "", "talk about  things"}},
      {"a topic without a channel", 410, " text", std::nullopt},
      {"invalid UTF-8", 403, "#lobby bob caf\xe9", std::nullopt},
      {"another type", 401, "#lobby", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_channel_event(c.type, c.payload), c.event);
    // Published through the frame as queued: only an event reaches a subscriber.
    ConsoleChannelFeed feed(8);
    boost::asio::io_context io;
    // Feed and subscriber are new for each case, so an event read back can come only from this
    // case's frame.
    auto subscriber = feed.subscribe(io.get_executor());
    EXPECT_EQ(publish_console_frame(feed, testing::frame_bytes(c.type, c.payload)),
              c.event.has_value());
    BroadcastReceived<ConsoleChannelEvent> received = subscriber.try_recv();
    if (c.event) {
      ASSERT_TRUE(received.value);
      EXPECT_EQ(*received.value, *c.event);
    } else {
      EXPECT_FALSE(received.value);
    }
  }
  ConsoleChannelFeed feed(8);
  // The length is given because the second byte is zero. Without it the string would end there and
  // hold one byte instead of three.
  EXPECT_FALSE(publish_console_frame(feed, std::string("\x03\x00\x93", 3))) << "no whole header";
}

TEST(ConsoleFrameEvents, APingNamesThePingerAndTheTextToSendBack) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    std::optional<std::string> pong;
  };
  // The pong text is the ping's payload, trailing and double spaces included. Unlike channel
  // traffic, a bad byte does not drop the frame: 0xff is replaced by the three UTF-8 bytes of
  // U+FFFD.
  const std::vector<Case> cases = {
      {"a name and further text", 751, "alice 123  x", "alice 123  x"},
      {"a name only", 751, "alice", "alice"},
      {"a name and a space", 751, "alice ", "alice "},
      {"an empty payload", 751, "", std::nullopt},
      {"a leading space", 751, " alice", std::nullopt},
      {"invalid UTF-8 is still answered", 751, "al\xff 1", "al\xef\xbf\xbd 1"},
      {"a pong is no ping", 752, "alice", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ConsolePingRequest> ping = console_ping_request(c.type, c.payload);
    // An assertion rather than an expectation, because c.pong is dereferenced below whenever there
    // is a ping.
    ASSERT_EQ(ping.has_value(), c.pong.has_value());
    if (ping) {
      EXPECT_EQ(console_pong_command(*ping), *c.pong);
    }
  }
}

} // namespace
} // namespace kestrum
