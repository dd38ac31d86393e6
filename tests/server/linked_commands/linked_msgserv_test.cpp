// Offline messages changed by a user on a linked server (10502 send, 10503 delete, 10504
// clear) through the executor, on a real MsgServ store: the same change here, nothing
// relayed again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "linked_commands/link_command_executor.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/sqlite_msgserv_setup.hpp"

namespace kestrum::linked_msgserv_test {
namespace {

using O = LinkCommandOutcome;

// The fixture runs the commands against a bare SessionRuntime: a fake directory decides who counts
// as a linked user, and the SQLite setup supplies the store and the relay recorder that the tests
// read back.
class LinkedMsgServTest : public ::testing::Test {
protected:
  LinkedMsgServTest() {
    runtime.user_directory = directory;
    // The numbers must match the origin built in run(): link generation 7, server 22.
    directory->add(remote_entry("dan", 7, 22));
    directory->add(remote_entry("erin", 7, 22));
  }

  O run(std::uint16_t type, std::string payload) {
    // The runtime pointer has an empty owner, so the context never deletes the fixture's member.
    // The context must therefore not outlive the fixture.
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{
        std::shared_ptr<const SessionRuntime>(std::shared_ptr<void>{}, &runtime), nullptr});
    const LinkCommandOrigin origin{kLinkRouteBroadcast, kLinkTextUtf8, 22, 7};
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return testing::run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }
  // "<sender>: <body>" of each message stored for `user`, newest first.
  std::vector<std::string> messages_of(std::string_view user) {
    std::vector<std::string> out;
    // The list is held in a named variable because a range-for directly over value() of a
    // temporary would, before C++23, read a list already destroyed.
    const std::vector<MsgServMessage> stored = runtime.msgserv_store->list_messages(user, false).value();
    for (const MsgServMessage& message : stored) {
      out.push_back(message.sender + ": " + message.body);
    }
    return out;
  }

  boost::asio::io_context io;
  SessionRuntime runtime;
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  // Declared after `runtime`, since it is built from a reference to it, and destroyed before it
  // for the same reason.
  testing::SqliteMsgServSetup msgserv{runtime};
};

TEST_F(LinkedMsgServTest, ALinkedUsersChangesAreMadeHereAndNotRelayedAgain) {
  // The first word is the author, the second the recipient and the rest the text. "Bob" here is
  // found again as "bob" below.
  EXPECT_EQ(run(10502, "dan Bob hello there"), O::Executed);
  EXPECT_EQ(run(10502, "erin bob second"), O::Executed);
  EXPECT_EQ(messages_of("bob"), (std::vector<std::string>{"erin: second", "dan: hello there"}));

  // The list is newest first, so back() is dan's message. Its stored date and time are needed to
  // name it in the delete.
  const MsgServMessage first = runtime.msgserv_store->list_messages("bob", false).value().back();
  // Deleting and clearing are done in bob's own name, so he has to be a user of the origin link
  // before they run.
  directory->add(remote_entry("bob", 7, 22));
  EXPECT_EQ(run(10503, "bob " + first.date + " " + first.time + " dan hello there"), O::Executed);
  EXPECT_EQ(messages_of("bob"), std::vector<std::string>{"erin: second"});
  EXPECT_EQ(run(10504, "bob"), O::Executed);
  EXPECT_TRUE(messages_of("bob").empty());
  EXPECT_TRUE(msgserv.relay->relayed.empty());
}

TEST_F(LinkedMsgServTest, AnUnknownAuthorOrAnUnreadableChangeDoesNothing) {
  EXPECT_EQ(run(10502, "mallory bob hi"), O::NotExecuted);
  // Executed says that the command was run here, not that it changed something; the empty store
  // below shows that nothing was written.
  EXPECT_EQ(run(10502, "dan bob"), O::Executed) << "no text";
  EXPECT_EQ(run(10503, "dan 2026-01-01 10:00"), O::Executed) << "too few fields";
  EXPECT_TRUE(messages_of("bob").empty());

  // dan is a known author, so the command gets as far as the missing store and reports it.
  runtime.msgserv_store = nullptr;
  testing::CapturedLines captured;
  EXPECT_EQ(run(10504, "dan"), O::Executed);
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_MSGSERV_DEGRADED linked-no-database\n"});
}

// The guild peer of one relayed user, "gus", that records what it is handed.
class OneGuildUser final : public GuildLookups {
public:
  [[nodiscard]] bool is_guild_name(std::string_view name) const override { return name == "gus"; }
  [[nodiscard]] std::optional<RelayedUserSpeed> relayed_user_speed(std::string_view) const override {
    return std::nullopt;
  }
  void announce_presence(const PresenceProfile&) override {}
  // True means that the message was taken by the peer; false leaves it to the store.
  bool relay_linked_msgserv_write(std::string_view sender, std::string_view target,
                                  std::string_view text) override {
    if (target != "gus") {
      return false;
    }
    handed.push_back(std::string(sender) + " -> " + std::string(target) + ": " + std::string(text));
    return true;
  }
  std::vector<std::string> handed;
};

TEST_F(LinkedMsgServTest, AMessageForAGuildUserGoesToItsPeerInsteadOfTheStore) {
  // The concrete pointer is kept beside the one in the runtime, so that the test can still read
  // `handed`.
  const auto guild = std::make_shared<OneGuildUser>();
  runtime.guild_lookups = guild;
  EXPECT_EQ(run(10502, "dan gus see you later"), O::Executed);
  EXPECT_EQ(run(10502, "dan bob hello"), O::Executed);
  EXPECT_EQ(guild->handed, std::vector<std::string>{"dan -> gus: see you later"});
  EXPECT_TRUE(messages_of("gus").empty());
  EXPECT_EQ(messages_of("bob"), std::vector<std::string>{"dan: hello"});
  // Relayed without a store too.
  runtime.msgserv_store = nullptr;
  testing::CapturedLines captured;
  // The peer is asked before the store is needed: no degraded line appears although the store is
  // null.
  EXPECT_EQ(run(10502, "erin gus again"), O::Executed);
  EXPECT_EQ(guild->handed.back(), "erin -> gus: again");
  EXPECT_TRUE(captured.lines.empty());
}

} // namespace
} // namespace kestrum::linked_msgserv_test
