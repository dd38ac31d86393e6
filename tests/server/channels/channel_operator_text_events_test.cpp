#include "channels/channel_operator_text_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "channels/records/channel_definition.hpp"
#include "channels/registry/channel_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/channels/live_channel_event_bench.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

class RecordingOperatorNeighbours final : public ChannelOperatorTextNeighbours {
public:
  mutable std::vector<ChannelTextLinkRelay> relays;
  boost::asio::awaitable<bool> operator_say_style(const SessionRuntime&) const override {
    co_return false;
  }
  boost::asio::awaitable<void> relay_operator_text_to_links(const SessionRuntime&,
                                                            ChannelTextLinkRelay relay) const override {
    relays.push_back(std::move(relay));
    co_return;
  }
};

class OperatorTextBench : public testing::LiveChannelEventBench {
public:
  OperatorTextBench() {
    auto definition = ChannelDefinition::from_parts("#ops", "t", false, UserLevel::User, 100);
    EXPECT_TRUE(definition.has_value());
    EXPECT_TRUE(channels->apply_registered_channels(RegisteredChannelSnapshot{{*definition}, 1}).has_value());
  }

  std::optional<std::vector<DecodedFrame>> send(SessionEventKind kind, std::uint16_t type,
                                                std::string payload, const SessionHandle& session) {
    testing::EventReplyRun answer = testing::run_event_reply(
        io,
        testing::frame_event(kind,
                             {.sender = session, .type = type, .payload = std::move(payload)}),
        [&](SessionEvent event) {
          return execute_channel_operator_text_event(runtime, std::move(event), neighbours);
        });
    EXPECT_EQ(answer.completion, EventCompletion::Completed);
    return std::move(answer.frames);
  }

  RecordingOperatorNeighbours neighbours;
};

TEST(ChannelOperatorTextEventTest, EachOutcomeIsAnsweredAndOnlyDeliveredLinesAreRelayed) {
  OperatorTextBench b;
  const SessionHandle mod = b.requester("mod", UserLevel::Moderator);
  const SessionHandle user = b.requester("user", UserLevel::User);
  using K = SessionEventKind;
  struct Case {
    std::string name;
    SessionEventKind kind;
    std::uint16_t type;
    std::string payload;
    SessionHandle session;
    std::vector<DecodedFrame> answer;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"wallop without a text", K::ChannelWallop, 10208, "#ops", mod,
       {{404, "wrong number of arguments"}}, false},
      {"no such channel", K::ChannelWallop, 10208, "#none hello", mod, {{404, "no such channel"}}, false},
      {"not an operator", K::ChannelWallop, 10208, "#ops hello", user, {{404, "permission denied"}}, false},
      {"an operator emote without letters", K::ChannelOperatorEmote, 8118, "#ops \"123\"", mod, {}, false},
      {"a wallop", K::ChannelWallop, 10208, "#ops hello there", mod, {}, true},
      {"an operator emote", K::ChannelOperatorEmote, 8118, "#ops \"waves\"", mod, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.neighbours.relays.clear();
    EXPECT_EQ(b.send(c.kind, c.type, c.payload, c.session), c.answer);
    ASSERT_EQ(b.neighbours.relays.size(), c.relayed ? 1U : 0U);
    if (c.relayed) {
      EXPECT_EQ(b.neighbours.relays[0].message_type, c.type);
      EXPECT_EQ(b.neighbours.relays[0].relay.channel_key, "#ops");
      EXPECT_EQ(b.neighbours.relays[0].sender, "mod");
    }
  }
}

} // namespace
} // namespace kestrum
