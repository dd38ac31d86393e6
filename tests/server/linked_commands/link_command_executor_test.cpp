/*
 * Feeds numbered link commands to the executor through the fixture's `run` and judges each by
 * three things: the returned outcome, the frames recorded on the links and the frames that local
 * terminals received. Variable commands (8033) work on an in-memory store and answer with 8034
 * frames, while pings (10120) go back to the peer or end as a notice to a local user. The last
 * test checks how privileged commands end when the sender or the route does not fit, by outcome
 * and logged line. Recorded frames pile up between runs, so a test must empty them before it
 * counts again.
 */
#include "linked_commands/link_command_executor.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "runtime/config_variable_store.hpp"
#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::link_command_executor_test {

using linked_command_test::kGeneration;
using linked_command_test::kOwnId;
using linked_command_test::kPeerId;
using testing::DecodedFrame;

class FakeVariables final : public ConfigVariableStore {
public:
  // The order counts: the tests read `values[0]` as max_clones, and a listing is answered in this
  // order.
  std::vector<std::pair<std::string, std::string>> values{{"max_clones", "0"}, {"registered_only", "false"}};
  std::vector<std::string> updaters;

  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> list_variables() override {
    co_return values;
  }
  boost::asio::awaitable<std::optional<std::string>> read_variable(std::string name) override {
    // Names are matched exactly here, so a request for MAX_CLONES finds its variable only because
    // the case is folded outside this store.
    for (const auto& [key, value] : values) {
      if (key == name) {
        co_return value;
      }
    }
    co_return std::nullopt;
  }
  boost::asio::awaitable<bool> change_variable(std::string name, std::string value,
                                               std::string actor) override {
    for (auto& [key, stored] : values) {
      // The value "bad" plays the one the store refuses. An unknown name ends the same way: false,
      // with nothing stored and no updater recorded.
      if (key == name && value != "bad") {
        stored = value;
        updaters.push_back(actor);
        co_return true;
      }
    }
    co_return false;
  }
};

class LinkedConfigCommandTest : public linked_command_test::LinkedCommandFixture {
protected:
  std::shared_ptr<FakeVariables> variables = std::make_shared<FakeVariables>();
  // Connected before any command runs, so that a notice to operators has someone to reach.
  TestTerminal op = connect(TestLogin{"op", UserLevel::Moderator});

  // The store must be in the runtime before the first command. Of the two remote users, alice
  // (Elite) may set a variable and carl (Admin) is denied.
  void SetUp() override {
    runtime->config_variables = variables;
    add_remote("alice", UserLevel::Elite);
    add_remote("carl", UserLevel::Admin);
  }

  // Checks that what was sent is an 8034 frame to the peer and link generation the command came
  // from, then returns the payloads in sending order.
  std::vector<std::string> replies() {
    std::vector<std::string> payloads;
    for (const RecordingLinks::Sent& sent : links->sent) {
      EXPECT_EQ(sent.type, 8034);
      EXPECT_EQ(sent.origin, kPeerId);
      EXPECT_EQ(sent.generation, kGeneration);
      payloads.push_back(sent.payload);
    }
    // Without this the next call would return the earlier answers again, and the case loop below
    // would fail from its second case on.
    links->sent.clear();
    return payloads;
  }
  using RecordingLinks = linked_command_test::RecordingLinks;
};

TEST_F(LinkedConfigCommandTest, AnEliteSetsAVariableAndTheOperatorsAreTold) {
  EXPECT_EQ(run(8033, "alice 1 max_clones=5"), LinkCommandOutcome::Answered);
  EXPECT_EQ(variables->values[0].second, "5");
  // The store is given a fixed actor, not the remote user's name; alice is named only in the
  // operators' notice.
  EXPECT_EQ(variables->updaters, std::vector<std::string>{"remote-config"});
  EXPECT_EQ(replies(), std::vector<std::string>{"alice 1 here.example changed max_clones to 5"});
  const std::vector<DecodedFrame> told = op.take_frames();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].payload.find("alice changed max_clones to 5"), std::string::npos);
}

TEST_F(LinkedConfigCommandTest, EachArgumentCountHasItsAnswer) {
  struct Case {
    std::string payload;
    std::vector<std::string> replies;
  };
  // After the sender comes a word that is echoed unchanged in the answer ("1" or "#ops"). Nothing
  // more lists the variables, a name reads one, and a name with a value sets it. The sender's name
  // is case-sensitive here: "Alice 1" gets no reply although alice is known.
  const Case cases[] = {
      {"alice 1", {"alice 1 here.example max_clones = 0", "alice 1 here.example registered_only = false"}},
      {"alice #ops MAX_CLONES", {"alice #ops here.example max_clones = 0"}},
      {"alice 1 no_such", {"alice 1 here.example No such variable."}},
      {"alice 1 max_clones bad", {"alice 1 here.example Invalid value."}},
      {"carl 1 max_clones 9", {"carl 1 here.example Access denied."}},
      {"Alice 1", {}},
      {"alice  ", {}},
      {"alice", {}},
  };
  for (const Case& c : cases) {
    // The outcome is Answered even for the cases with no reply, so only the recorded frames tell
    // them apart.
    EXPECT_EQ(run(8033, c.payload), LinkCommandOutcome::Answered) << c.payload;
    EXPECT_EQ(replies(), c.replies) << c.payload;
  }
  // Neither the refused value nor the denied user changed the variable, and the operators heard of
  // neither attempt.
  EXPECT_EQ(variables->values[0].second, "0");
  EXPECT_TRUE(op.take_frames().empty());
}

class LinkedPingAllTest : public linked_command_test::LinkedCommandFixture {
protected:
  void SetUp() override { add_remote("alice"); }
};

TEST_F(LinkedPingAllTest, APeersPingGoesBackAndAThirdServersIsNotPassedOn) {
  // A ping carries a server id and then a time stamp; with the peer's own id in front it must
  // return unchanged.
  const std::string peers = std::to_string(kPeerId) + " 1234";
  EXPECT_EQ(run(10120, peers), LinkCommandOutcome::Answered);
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 10120);
  EXPECT_EQ(links->sent[0].payload, peers);
  links->sent.clear();

  EXPECT_EQ(run(10120, "99 1234"), LinkCommandOutcome::Dropped);
  EXPECT_EQ(run(10120, peers, addressed(kLinkRouteBroadcast)), LinkCommandOutcome::NotExecuted);
  EXPECT_EQ(run(10120, "not a ping"), LinkCommandOutcome::Dropped);
  // Without an own server id even the ping that was answered above is dropped.
  links->own.reset();
  EXPECT_EQ(run(10120, peers), LinkCommandOutcome::Dropped);
  EXPECT_TRUE(links->sent.empty());
}

TEST_F(LinkedPingAllTest, OurOwnPingComingBackIsToldWithTheTimeItTook) {
  TestTerminal op = connect(TestLogin{"op", UserLevel::Moderator});
  TestTerminal requester = connect(TestLogin{"rita"});
  const std::string own = std::to_string(kOwnId) + " ";
  // Set 5 ms back so that the stamp lies in the past. The time reported depends on the clock, so
  // the checks below stop before the number.
  const std::uint32_t sent = ping_clock_ms() - 5;

  EXPECT_EQ(run(10120, own + std::to_string(sent)), LinkCommandOutcome::Answered);
  const std::vector<DecodedFrame> told = op.take_frames();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].payload.find("Pong from server peer.example ["), std::string::npos);

  // The extra words name who asked and where: rita gets a 403 line for #ops. The operators get
  // nothing this time, which the empty check at the end also covers.
  EXPECT_EQ(run(10120, own + std::to_string(sent) + " pingall rita #ops"), LinkCommandOutcome::Answered);
  const std::vector<DecodedFrame> pong = requester.take_frames();
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].type, 403);
  EXPECT_TRUE(pong[0].payload.starts_with("#ops Server Pong from peer.example: ")) << pong[0].payload;

  // A stamp in the future, and an unknown requester, tell nobody.
  EXPECT_EQ(run(10120, own + std::to_string(sent + 60'000)), LinkCommandOutcome::Dropped);
  EXPECT_EQ(run(10120, own + std::to_string(sent) + " pingall nobody #ops"), LinkCommandOutcome::Dropped);
  EXPECT_TRUE(op.take_frames().empty());
  EXPECT_TRUE(requester.take_frames().empty());
}

class LinkedPrivilegedTest : public linked_command_test::LinkedCommandFixture {
protected:
  // The entry for faraway is made with 8 and 40, while the frames arrive with origin 22 and
  // generation 7; that gives the sender-route-mismatch line.
  void SetUp() override {
    add_remote("mod", UserLevel::Moderator);
    add_remote("user", UserLevel::User);
    directory->add(remote_entry("faraway", 8, 40, UserLevel::Elite));
  }
};

TEST_F(LinkedPrivilegedTest, ARefusedSenderEndsWithItsOutcomeAndLine) {
  const LinkCommandOrigin broadcast = addressed(kLinkRouteBroadcast);
  struct Case {
    std::uint16_t type;
    std::string payload;
    LinkCommandOrigin origin;
    LinkCommandOutcome outcome;
    std::vector<std::string> lines;
  };
  // Outcome and log line vary independently. An unknown sender logs the same line for 610 and 701,
  // but the first is Dropped and the second Executed; 753 from a plain user is Dropped without a
  // line.
  const Case cases[] = {
      {627, "faraway hello", broadcast, LinkCommandOutcome::NotExecuted,
       {"KESTRUM_LINK_PRIVILEGED_BROADCAST_DROPPED error_id=sender-route-mismatch message_type=627 "
        "origin=22 generation=7\n"}},
      {610, "user victim", broadcast, LinkCommandOutcome::Executed, {}},
      {610, "nobody victim", broadcast, LinkCommandOutcome::Dropped,
       {"KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n"}},
      {610, "mod victim", addressed(), LinkCommandOutcome::Executed,
       {"KESTRUM_LINK_SHARE_DROPPED error_id=invalid-command-route\n"}},
      {701, "nobody secret", broadcast, LinkCommandOutcome::Executed,
       {"KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n"}},
      {753, "user victim secret", broadcast, LinkCommandOutcome::Dropped, {}},
      // A checked sender runs the family: a victim not online changes nothing.
      {610, "mod victim", broadcast, LinkCommandOutcome::Executed, {}},
      {642, "x y", addressed(), LinkCommandOutcome::NotExecuted, {}},
      {9999, "x", addressed(), LinkCommandOutcome::Executed,
       {"KESTRUM_LINK_SHARE_DROPPED error_id=invalid-command-route\n"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, before the run, so that it holds that case's lines only.
    testing::CapturedLines captured;
    EXPECT_EQ(run(c.type, c.payload, c.origin), c.outcome) << c.type << " " << c.payload;
    EXPECT_EQ(captured.lines, c.lines) << c.type << " " << c.payload;
  }
}

} // namespace kestrum::link_command_executor_test
