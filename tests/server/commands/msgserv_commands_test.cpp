#include "commands/msgserv_commands.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/sqlite_msgserv_setup.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// alice and bob logged in, MsgServ over a real store; `ask` runs one client request
// (10500 to 10504) as the session hands it to the runtime.
struct MsgServRequests {
  boost::asio::io_context io;
  RegistryHarness harness;
  SessionRuntime runtime;
  testing::SqliteMsgServSetup msgserv{runtime};
  SessionHandle alice;
  SessionHandle bob;
  std::vector<std::string> lines;

  MsgServRequests() {
    testing::set_up_event_runtime(runtime, harness.registry, {.max_payload = 65535});
    alice = harness.login({.name = "alice"});
    bob = harness.login({.name = "Bob"});
  }

  // `text` is the request's payload as UTF-8, as the session reads it.
  Frames ask(SessionHandle sender, std::uint16_t type, std::string text, bool utf8 = true) {
    const ScopedDiagnosticSink sink([this](std::string_view line) {
      lines.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
    testing::EventReplyRun run = testing::run_frame_event(
        io, runtime, &run_msgserv_command_event, SessionEventKind::MsgServCommand,
        {.sender = sender, .type = type, .payload = std::move(text), .utf8 = utf8});
    EXPECT_EQ(run.completion, EventCompletion::Completed);
    return run.frames.value_or(Frames{});
  }
};

TEST(MsgServCommands, EachOperationNumberRunsItsOperation) {
  MsgServRequests desk;
  EXPECT_EQ(desk.ask(desk.alice, 10502, "bob see  you \"soon\""),
            (Frames{{205, "MsgServ Message stored."}}));
  EXPECT_EQ(desk.ask(desk.alice, 10502, "bob"),
            (Frames{{205, "MsgServ wrong number of arguments"}}));

  // Delivered as a private message from the sender, once.
  const Frames delivered = desk.ask(desk.bob, 10501, "");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, 205);
  EXPECT_TRUE(delivered[0].payload.starts_with("alice [msg] ")) << delivered[0].payload;
  EXPECT_TRUE(delivered[0].payload.ends_with(" see  you \"soon\"")) << delivered[0].payload;
  EXPECT_EQ(desk.ask(desk.bob, 10501, ""), Frames{});

  // The full listing shows it as read; its stamps name it for a delete.
  const Frames listed = desk.ask(desk.bob, 10500, "ignored words");
  ASSERT_EQ(listed.size(), 1u);
  const std::string line = listed[0].payload; // "MsgServ old <date> <time> <alice> ..."
  ASSERT_TRUE(line.starts_with("MsgServ old ")) << line;
  EXPECT_TRUE(line.ends_with(" <alice> see  you \"soon\"")) << line;
  const std::string stamps = line.substr(12, 19);
  EXPECT_EQ(desk.ask(desk.bob, 10503, stamps + " alice see  you \"soon\""),
            (Frames{{205, "MsgServ Deleted one message."}}));
  EXPECT_EQ(desk.ask(desk.bob, 10503, stamps + " alice"),
            (Frames{{205, "MsgServ wrong number of arguments"}}));
  EXPECT_EQ(desk.ask(desk.bob, 10500, ""), Frames{});
  EXPECT_EQ(desk.ask(desk.bob, 10504, ""), (Frames{{205, "MsgServ Deleted every message."}}));

  EXPECT_EQ(desk.msgserv.relay->relayed,
            (std::vector<std::string>{"10502 alice bob see  you \"soon\"",
                                      "10503 Bob " + stamps + " alice see  you \"soon\"",
                                      "10504 Bob "}));
}

TEST(MsgServCommands, AnotherOperationNumberAnswersNothing) {
  MsgServRequests desk;
  EXPECT_FALSE(msgserv_kind_of(10505).has_value());
  EXPECT_EQ(desk.ask(desk.alice, 10505, "bob hello"), Frames{});
  EXPECT_TRUE(desk.msgserv.relay->relayed.empty());
}

TEST(MsgServCommands, ACp932SessionsTextIsWrittenBackInItsEncoding) {
  MsgServRequests desk;
  // "日本" reaches the runtime as UTF-8 text; the answer goes out in CP932.
  EXPECT_EQ(desk.ask(desk.alice, 10502, "bob \xE6\x97\xA5\xE6\x9C\xAC", false),
            (Frames{{205, "MsgServ Message stored."}}));
  const Frames delivered = desk.ask(desk.bob, 10501, "");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].payload.ends_with(" \xE6\x97\xA5\xE6\x9C\xAC")) << delivered[0].payload;
}

TEST(MsgServCommands, SwitchedOffOrWithoutAStoreNothingIsKept) {
  MsgServRequests desk;
  desk.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(false);
  EXPECT_EQ(desk.ask(desk.alice, 10502, "bob hello"), (Frames{{205, "MsgServ Offline!"}}));
  EXPECT_EQ(desk.ask(desk.alice, 10500, ""), (Frames{{205, "MsgServ Offline!"}}));
  desk.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(true);
  EXPECT_EQ(desk.ask(desk.bob, 10501, ""), Frames{});

  desk.runtime.msgserv_store.reset();
  for (const std::uint16_t type : {10500, 10501, 10502, 10503, 10504}) {
    desk.lines.clear();
    EXPECT_EQ(desk.ask(desk.alice, type, "bob a b c"), Frames{}) << type;
    EXPECT_EQ(desk.lines, std::vector<std::string>{"KESTRUM_MSGSERV_DEGRADED no-database"})
        << type;
  }
  EXPECT_TRUE(desk.msgserv.relay->relayed.empty());
}

} // namespace
} // namespace kestrum
