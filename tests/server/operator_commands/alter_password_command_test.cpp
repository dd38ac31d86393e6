// Alter password (753) through the forwarded kind: ranks, the password rules, accounts
// that do not exist, and a change that is stored, told and relayed.

#include "operator_commands/alter_password_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/operator_commands/operator_command_world.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using AlterReply = std::vector<DecodedFrame>;

// The accounts cover the three ranks an admin can meet: `plain` below, `Chief` level at 3 and
// `Top` above at 4. Both operators log in without an account of their own.
class AlterPasswordTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle admin;
  SessionHandle mod;

  AlterPasswordTest() {
    db.add_account(1, "plain");
    db.add_account(2, "Chief");
    db.add_account(3, "Top");
    db.exec("UPDATE users SET level = 3 WHERE username = 'Chief'");
    db.exec("UPDATE users SET level = 4 WHERE username = 'Top'");
    install_relay();
    admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  }

  // The reply frames hold what the operator sees; a successful change leaves them empty.
  testing::EventReplyRun alter(const SessionHandle& who, std::string payload) {
    return run(SessionEventKind::AlterPassword, who, 753, std::move(payload));
  }
};

TEST_F(AlterPasswordTest, RefusalsChangeNothing) {
  struct AlterCase {
    bool by_admin;
    std::string payload;
    AlterReply reply;
  };
  // The form is user, password, reason, and a trailing space does not count as a reason. An equal
  // rank is refused like a higher one. Quotes let the password contain a tab, which is then
  // refused, as is one of 1025 characters. An unknown account is reported as a user who is not
  // online.
  const AlterCase cases[] = {
      {false, "plain newpass1 why", {{404, "permission denied"}}},
      {true, "plain newpass1", {{404, "Invalid arguments"}}},
      {true, "plain newpass1 ", {{404, "Invalid arguments"}}},
      {true, "plain", {{404, "Invalid arguments"}}},
      {true, "", {{404, "Invalid arguments"}}},
      {true, "Top newpass1 why", {{404, "alter password failed: permission denied"}}},
      {true, "Chief newpass1 why", {{404, "alter password failed: permission denied"}}},
      {true, "plain " + std::string(1025, 'p') + " why", {{404, "Invalid arguments"}}},
      {true, "plain \"new\tpass\" why", {{404, "Invalid arguments"}}},
      {true, "nobody newpass1 why", {{404, "user nobody is not online"}}},
  };
  for (const AlterCase& c : cases) {
    // Cut to 40 characters to keep the very long password out of the trace.
    SCOPED_TRACE(c.payload.substr(0, 40));
    EXPECT_EQ(alter(c.by_admin ? admin : mod, c.payload).frames, c.reply);
  }
  EXPECT_TRUE(relay->relayed.empty());
  // Several refused cases offered this same password for `plain`, so one check covers them all.
  EXPECT_FALSE(password_is("plain", "newpass1"));
}

TEST_F(AlterPasswordTest, AChangeIsStoredToldAndRelayedWithoutAReply) {
  (void)outboxes.messages(mod);
  // Everything after the password is the reason, so `forgot it` needs no quotes.
  EXPECT_EQ(alter(admin, "plain newpass1 forgot it").frames, AlterReply{});
  EXPECT_TRUE(password_is("plain", "newpass1"));
  // Linked servers get the whole command with the operator's name put in front, including the new
  // password, which they need to make the same change.
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"753 admin plain newpass1 forgot it"}));
  const auto told = outboxes.messages(mod);
  // The operator's outbox was emptied before the command, so this single message comes from the
  // change.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (AlterReply{{404, "admin changed plain's password: $3"}}));
}

} // namespace
} // namespace kestrum
