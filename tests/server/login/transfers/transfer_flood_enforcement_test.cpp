/*
 * Checks how a flood verdict is carried out against a user and how a new ban is made known. The
 * fixture's enforce applies a verdict to "dan", returns the frame meant for him, if any, and
 * collects the diagnostic lines. The runtime starts without an account store or a level command,
 * so the tests first see the fallbacks, and one then installs a command that refuses. Announcing a
 * ban is a separate call, with its own test.
 */
#include "login/transfers/transfer_flood_enforcement.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "links/session_hooks.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/recording_link_hook.hpp"

namespace kestrum {
namespace {

// The server name is set because it appears in both the operators' notice and the line for the
// linked servers.
class FloodEnforcementTest : public ::testing::Test, public DeliveryHarness {
protected:
  SessionRuntime runtime;
  // Grows over all calls of enforce in one test and is never cleared.
  std::string lines;

  FloodEnforcementTest() {
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
  }

  std::optional<testing::DecodedFrame> enforce(TransferFloodVerdict verdict) {
    // Active only while this call runs, so diagnostics written outside it are not collected.
    ScopedDiagnosticSink sink([this](std::string_view line) { lines += line; });
    const std::optional<protocol::SharedBytes> frame = testing::run_coro(io, [&] {
      return enforce_transfer_flood_limit(runtime, verdict, "dan", FloodReason::Download, true);
    });
    return frame ? std::optional(testing::decode_frame(*frame)) : std::nullopt;
  }
};

// Both terminals share one name and one account, so closing just the first match would fail here.
TEST_F(FloodEnforcementTest, ABanOfNoMinutesStillClosesEveryTerminal) {
  const TestTerminal one = connect({.name = "dan", .account = test_account(1)});
  const TestTerminal two = connect({.name = "dan", .account = test_account(1)});
  EXPECT_FALSE(enforce({TransferFloodKind::Ban, 0}).has_value());
  EXPECT_TRUE(lines.empty()) << lines; // no ban is written, so no store is needed
  for (const TestTerminal& terminal : {one, two}) {
    EXPECT_TRUE(close_raised(terminal));
    // The stored kind records why the terminal was closed, beyond the bare fact that it was.
    EXPECT_EQ(reg().read_close_request(terminal.handle).kind, CloseRequestKind::TransferFlood);
  }
}

// With 30 minutes there is a ban to write, unlike the ban of 0 minutes above. Failing to write it
// is reported but does not spare the terminal.
TEST_F(FloodEnforcementTest, ABanWithoutAnAccountStoreIsReportedAndTheTerminalsClosed) {
  const TestTerminal dan = connect({.name = "dan"});
  EXPECT_FALSE(enforce({TransferFloodKind::Ban, 30}).has_value());
  EXPECT_NE(lines.find("KESTRUM_TRANSFER_FLOOD_DEGRADED ban-store-unavailable"), std::string::npos)
      << lines;
  EXPECT_TRUE(close_raised(dan));
}

TEST_F(FloodEnforcementTest, ADemotionTellsTheFlooderAndRunsTheSetLevelCommand) {
  const TestTerminal dan = connect({.name = "dan"});
  // Without the user commands the live terminals become Leech.
  EXPECT_EQ(enforce({TransferFloodKind::Demote, 0}), (testing::DecodedFrame{404, "Your user level is being set to Leech."}));
  // The fallback changes the level in the registry and leaves the connection open.
  EXPECT_EQ(reg().snapshot_by_session(dan.handle)->identity.level, UserLevel::Leech);
  EXPECT_FALSE(close_raised(dan));

  std::vector<std::string> commands;
  runtime.console_username.store("Console");
  // Takes over from the fallback once set. It notes its arguments and returns false, which counts
  // as a rejected demotion.
  runtime.set_user_level_command = [&commands](const SessionRuntime&, std::string actor,
                                               UserLevel level, std::string payload,
                                               bool) -> boost::asio::awaitable<bool> {
    commands.push_back(actor + "/" + std::to_string(user_level_number(level)) + "/" + payload);
    co_return false;
  };
  // The flooder is told even though the command refuses.
  EXPECT_TRUE(enforce({TransferFloodKind::Demote, 0}).has_value());
  // The actor is the stored console name, and the payload holds the target followed by the new
  // level.
  EXPECT_EQ(commands, std::vector<std::string>{"Console/5/dan 0"});
  EXPECT_NE(lines.find("KESTRUM_TRANSFER_FLOOD_DEGRADED demotion-rejected"), std::string::npos)
      << lines;
}

// A new flood ban: the operators while the switch is on, the linked servers always.
TEST_F(FloodEnforcementTest, ANewBanIsToldToTheOperatorsAndTheLinkedServers) {
  // Keeps the relayed lines in order, so the second announcement can be seen as a second entry.
  const auto hook = std::make_shared<testing::RecordingLinkHook>();
  install_user_update_hook(runtime, hook);
  const TestTerminal mod = connect({.name = "mod", .level = UserLevel::Moderator});
  const auto announce = [&] {
    testing::run_coro(io, [&] {
      return announce_flood_ban(runtime, "dan", 90, "download flood ID:dan");
    });
  };
  announce();
  const std::vector<testing::DecodedFrame> told = mod.take_frames();
  // Guards the index below against an empty list.
  ASSERT_EQ(told.size(), 1u);
  // The 90 minutes are shown to operators as 1h 30m 0s and relayed to the servers as 90 * 60 =
  // 5400 seconds.
  EXPECT_EQ(told[0].payload, "<server hub.example> banned dan for 1h 30m 0s: download flood ID:dan");
  const std::string relayed = "8022 dan hub.example 5400 \"download flood ID:dan\" 0";
  EXPECT_EQ(hook->relayed, (std::vector{relayed}));

  // Silences the operators only; the relayed list still grows from one line to two.
  runtime.linked_ban_notice->store(false);
  announce();
  EXPECT_TRUE(mod.take_frames().empty());
  EXPECT_EQ(hook->relayed, (std::vector{relayed, relayed}));
}

} // namespace
} // namespace kestrum
