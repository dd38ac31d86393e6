#include "delivery/messages/ignore_list_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

struct IgnoreDesk {
  boost::asio::io_context io;
  RegistryHarness harness;
  SessionRuntime runtime;

  IgnoreDesk() {
    runtime.registry = harness.registry;
    runtime.max_payload = 65535;
    runtime.ignore_limit = 2;
  }

  // The frames streamed for one request.
  Frames ask(SessionHandle who, std::uint16_t type, std::string payload = {}, bool utf8 = true) {
    SessionEvent event =
        testing::frame_event(SessionEventKind::IgnoreList,
                             {.sender = who, .type = type, .payload = payload, .utf8 = utf8});
    auto [reply, answer] = make_one_shot<FrameStreamReply>(io.get_executor());
    event.reply = std::move(reply);
    EXPECT_EQ(testing::run_coro(
                  io, [&] { return run_ignore_list_event(runtime, nullptr, std::move(event)); }),
              EventCompletion::Completed);
    std::optional<FrameStreamReply> stream;
    EXPECT_EQ(answer.try_take(stream), OneShotState::Value);
    Frames frames;
    if (stream && *stream) {
      for (;;) {
        auto next = testing::run_coro(io, [&] { return (*stream)->next(); });
        if (!next) {
          break;
        }
        frames.push_back(testing::decode_frame(*next));
      }
    }
    return frames;
  }
};

TEST(IgnoreListEvents, AddRemoveListAndClear) {
  IgnoreDesk desk;
  const SessionHandle user = desk.harness.login({.name = "user"});
  const SessionHandle mod = desk.harness.login({.name = "mod", .level = UserLevel::Moderator});
  struct Row {
    SessionHandle who;
    std::uint16_t type;
    std::string payload;
    Frames answer;
  };
  const std::vector<Row> rows{
      {user, 320, "", {{320, "0"}}},
      {user, 322, "Bob", {{322, "Bob"}}},
      {user, 322, "BOB", {{325, "BOB"}}},
      {user, 322, "carol", {{322, "carol"}}},
      // The limit of a User; a Moderator has none.
      {user, 322, "dave", {{324, "dave"}}},
      {user, 320, "", {{321, "carol"}, {321, "bob"}, {320, "2"}}},
      {user, 323, "Erin", {{324, "Erin"}}},
      {user, 323, "CAROL", {{323, "CAROL"}}},
      {mod, 322, "a", {{322, "a"}}},
      {mod, 322, "b", {{322, "b"}}},
      {mod, 322, "c", {{322, "c"}}},
      {mod, 326, "", {{326, "3"}}},
      {mod, 320, "", {{320, "0"}}},
      // A name that is no text in the session's encoding gets nothing; one no user can
      // bear is not taken.
      {user, 322, "\xFF", {}},
      {mod, 322, std::string(51, 'n'), {{324, std::string(51, 'n')}}},
      {mod, 322, std::string("bob\0x", 5), {{324, std::string("bob\0x", 5)}}},
      {mod, 320, "", {{320, "0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " " + row.payload);
    EXPECT_EQ(desk.ask(row.who, row.type, row.payload), row.answer);
  }
  EXPECT_TRUE(desk.harness.registry->ignore_list_contains(nick_key("user"), "bob"));
}

TEST(IgnoreListEvents, ANameTheCodePageCannotHoldEndsTheListing) {
  IgnoreDesk desk;
  const SessionHandle user = desk.harness.login({.name = "user"});
  EXPECT_EQ(desk.ask(user, 322, "ann"), (Frames{{322, "ann"}}));
  // No user bears a name CP932 cannot hold, so 322 does not take one; a list may still
  // hold one (a guild user's), and a CP932 listing ends before it.
  EXPECT_EQ(desk.ask(user, 322, "\xF0\x9F\x98\x80"), (Frames{{324, "\xF0\x9F\x98\x80"}}));
  ASSERT_TRUE(desk.harness.registry->add_ignore(user, "\xF0\x9F\x98\x80", std::nullopt));
  EXPECT_EQ(desk.ask(user, 320, "", false), Frames{});
  EXPECT_EQ(desk.ask(user, 320), (Frames{{321, "\xF0\x9F\x98\x80"}, {321, "ann"}, {320, "2"}}));
  // A requester that is gone gets an empty stream.
  EXPECT_EQ(desk.ask(SessionHandle{}, 320), Frames{});
}

} // namespace
} // namespace kestrum
