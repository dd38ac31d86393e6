#include "service_users/service_intake.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "login/account_commands/login_account_commands.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/sqlite_msgserv_setup.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Records each command a service runs and answers it with `answer`.
class ServiceFollowUps final : public FollowUpExecutor {
public:
  struct Call {
    SessionEventKind kind{};
    std::uint16_t message_type = 0;
    std::string payload;
    std::optional<std::string> note;
    friend bool operator==(const Call&, const Call&) = default;
  };
  mutable std::vector<Call> calls;
  SessionReplyBlocks answer;

  boost::asio::awaitable<EventCompletion> execute(const SessionRuntime& /*runtime*/,
                                                  SessionEvent event,
                                                  HandlerSlotScope* /*slot*/) const override {
    const auto* frame = std::get_if<FrameEventContent>(&event.content);
    calls.push_back(Call{event.kind(), frame ? frame->frame.message_type : std::uint16_t{0},
                         frame ? std::string(frame->frame.payload.view()) : std::string(),
                         event.frame_note});
    if (auto* blocks = std::get_if<OneShotSender<SessionReplyBlocks>>(&event.reply)) {
      (void)blocks->send(answer);
    }
    co_return EventCompletion::Completed;
  }
};

struct ServiceDesk {
  boost::asio::io_context io;
  RegistryHarness harness;
  SessionRuntime runtime;
  std::shared_ptr<ServiceFollowUps> follow_ups = std::make_shared<ServiceFollowUps>();
  SessionHandle alice;
  std::vector<std::string> lines;

  ServiceDesk() {
    testing::set_up_event_runtime(runtime, harness.registry, {.max_payload = 65535});
    runtime.follow_ups = follow_ups;
    runtime.service_messages = std::make_shared<const ServiceIntake>();
    alice = harness.login({.name = "alice", .level = UserLevel::Admin});
  }

  Frames send(SessionHandle sender, std::string payload, bool utf8 = true) {
    const ScopedDiagnosticSink sink([this](std::string_view line) {
      lines.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
    testing::EventReplyRun run = testing::run_frame_event(
        io, runtime, &run_private_message_event, SessionEventKind::PrivateMessage,
        {.sender = sender, .type = 205, .payload = std::move(payload), .utf8 = utf8});
    EXPECT_EQ(run.completion, EventCompletion::Completed);
    return run.frames.value_or(Frames{});
  }
  Frames send(std::string payload, bool utf8 = true) {
    return send(alice, std::move(payload), utf8);
  }
};

TEST(ServiceIntake, VerbsRunTheCommandTheyStandForThroughTheService) {
  struct Row {
    std::string payload;
    SessionEventKind kind;
    std::uint16_t type;
    std::string arguments;
    std::string note;
  };
  const std::vector<Row> rows{
      {"chanserv OP #chat lamer", SessionEventKind::ChannelOperatorMutation, 10204, "#chat lamer",
       "ChanServ"},
      {"OperServ Kick #chat lamer", SessionEventKind::ChannelKick, 829, "#chat lamer", "OperServ"},
      // The Kelvin sign lower-cases to the ASCII letter k.
      {"OperServ \xE2\x84\xAAick #chat lamer", SessionEventKind::ChannelKick, 829, "#chat lamer",
       "OperServ"},
      {"OPERSERV whowas bob", SessionEventKind::WhoWas, 10121, "bob", "OperServ"},
      {"OperServ nuke bob", SessionEventKind::UserNuke, 611, "bob", "OperServ"},
      {"OperServ stats ignored words", SessionEventKind::UsageStats, 10115, "", "OperServ"},
      {"ChanServ topic #chat a new topic", SessionEventKind::ChannelTopic, 410, "#chat a new topic",
       "ChanServ"},
      {"NickServ usermode -ERROR", SessionEventKind::UserMode, 10203, "-ERROR", "NickServ"},
      {"NickServ ghost", SessionEventKind::Ghost, 8120, "", "NickServ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    ServiceDesk desk;
    EXPECT_EQ(desk.send(row.payload), Frames{});
    EXPECT_EQ(desk.follow_ups->calls,
              (std::vector<ServiceFollowUps::Call>{{row.kind, row.type, row.arguments, row.note}}));
  }
}

TEST(ServiceIntake, WordsThatRunNothing) {
  struct Row {
    std::string payload;
    Frames answer;
  };
  const std::vector<Row> rows{
      {"OperServ kickban", {{205, "OperServ Invalid command [kickban]"}}},
      {"OperServ ops #chat", {{205, "OperServ Invalid command [ops]"}}},
      // Full-width letters stay full-width.
      {"ChanServ \xEF\xBC\xAB\xEF\xBC\xA9\xEF\xBC\xA3\xEF\xBC\xAB",
       {{205, "ChanServ Invalid command [\xEF\xBD\x8B\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x8B]"}}},
      {"NickServ identify secret", {{205, "NickServ Invalid command [identify]"}}},
      {"MsgServ readnew3", {{205, "MsgServ Invalid command [readnew3]"}}},
      {"OperServ userlist", {}},
      {"OperServ setvar x 1", {}},
      {"ChanServ muzzle #chat bob", {}},
      {"ChanServ unmuzzle #chat bob", {}},
      {"OperServ whowas", {{205, "OperServ wrong number of arguments"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    ServiceDesk desk;
    EXPECT_EQ(desk.send(row.payload), row.answer);
    EXPECT_TRUE(desk.follow_ups->calls.empty());
  }
}

TEST(ServiceIntake, HelpListsAreFramedByHyphenLines) {
  const std::string hyphens(32, '-');
  struct Row {
    std::string payload;
    std::size_t lines;
    std::string title;
  };
  const std::vector<Row> rows{
      {"OperServ", 29, "OperServ List of OperServ commands:"},
      {"ChanServ help", 24, "ChanServ List of ChanServ commands:"},
      {"NickServ HELP", 8, "NickServ NickServ command list :"},
      {"MsgServ Help", 11, "MsgServ List of MsgServ commands:"},
      // A verb that is no text in the session's encoding reads as help.
      {"MsgServ \xFF\xFE", 11, "MsgServ List of MsgServ commands:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    ServiceDesk desk;
    const Frames help = desk.send(row.payload);
    ASSERT_EQ(help.size(), row.lines);
    const std::string service = row.title.substr(0, row.title.find(' '));
    EXPECT_EQ(help.front().payload, row.title);
    EXPECT_EQ(help[1].payload, service + " " + hyphens);
    EXPECT_EQ(help.back().payload, service + " " + hyphens);
  }
}

TEST(ServiceIntake, TheNestedCommandsAnswersComeFirstAndAMessageToAUserIsNoCommand) {
  ServiceDesk desk;
  desk.follow_ups->answer = {
      protocol::SharedBytes::copy_of(testing::frame_bytes(205, "OperServ done"))};
  EXPECT_EQ(desk.send("OperServ muzzle bob"), (Frames{{205, "OperServ done"}}));
  // A private message to anyone else is delivered, not run.
  desk.follow_ups->calls.clear();
  EXPECT_EQ(desk.send("operserv2 hello"), (Frames{{404, "user operserv2 is not online"}}));
  EXPECT_TRUE(desk.follow_ups->calls.empty());
}

TEST(ServiceIntake, MsgServSwitchedOffAnswersOffline) {
  ServiceDesk desk;
  desk.runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(false);
  for (const std::string payload : {"MsgServ help", "MsgServ", "msgserv write bob hi"}) {
    EXPECT_EQ(desk.send(payload), (Frames{{205, "MsgServ Offline!"}})) << payload;
  }
}

struct MsgServDesk : ServiceDesk, testing::SqliteMsgServSetup {
  MsgServDesk() : SqliteMsgServSetup(runtime) {}
};

TEST(MsgServVerbs, WriteReadDeleteAndClear) {
  MsgServDesk desk;
  EXPECT_EQ(desk.send("MsgServ write Bob see  you \"soon\""),
            (Frames{{205, "MsgServ Message stored."}}));
  EXPECT_EQ(desk.send("MsgServ write bob"), (Frames{{205, "MsgServ wrong number of arguments"}}));
  EXPECT_EQ(desk.relay->relayed, std::vector<std::string>{"10502 alice Bob see  you \"soon\""});

  // The message waits under the nick key, whatever case the reader's name has.
  const SessionHandle bob = desk.harness.login({.name = "BOB"});
  const Frames unread = desk.send(bob, "MsgServ readnew");
  ASSERT_EQ(unread.size(), 1u);
  const std::string line = unread[0].payload; // "MsgServ <date> <time> <alice> see  you ..."
  EXPECT_TRUE(line.ends_with(" <alice> see  you \"soon\"")) << line;
  EXPECT_EQ(desk.send(bob, "MsgServ readnew"), Frames{});
  const Frames all = desk.send(bob, "MsgServ read");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].payload.starts_with("MsgServ old ")) << all[0].payload;

  // "MsgServ <date> <time> <alice> body": delete by date, time, sender and body.
  const std::string stamps = line.substr(8, 19);
  EXPECT_EQ(desk.send(bob, "MsgServ delete " + stamps),
            (Frames{{205, "MsgServ wrong number of arguments"}}));
  EXPECT_EQ(desk.send(bob, "MsgServ delete " + stamps + " carol see  you \"soon\""),
            (Frames{{205, "MsgServ No such message."}}));
  EXPECT_EQ(desk.send(bob, "MsgServ delete " + stamps + " alice see  you \"soon\""),
            (Frames{{205, "MsgServ Deleted one message."}}));
  EXPECT_EQ(desk.send(bob, "MsgServ read"), Frames{});
  EXPECT_EQ(desk.send(bob, "MsgServ clear"), (Frames{{205, "MsgServ Deleted every message."}}));
  ASSERT_EQ(desk.relay->relayed.size(), 4u);
  EXPECT_EQ(desk.relay->relayed[1], "10503 BOB " + stamps + " carol see  you \"soon\"");
  EXPECT_EQ(desk.relay->relayed[3], "10504 BOB ");
}

TEST(MsgServVerbs, AFailedWriteAnswersNothingAndRelaysNothing) {
  MsgServDesk desk;
  desk.db.exec("DROP TABLE msgserv_messages");
  EXPECT_EQ(desk.send("MsgServ write bob hello"), Frames{});
  EXPECT_TRUE(desk.relay->relayed.empty());
  EXPECT_NE(std::find(desk.lines.begin(), desk.lines.end(), "KESTRUM_MSGSERV_DEGRADED write"),
            desk.lines.end());
}

TEST(MsgServVerbs, AFailingRelayLeavesTheChangeAndTheAnswer) {
  MsgServDesk desk;
  desk.relay->succeeds = false;
  EXPECT_EQ(desk.send("MsgServ clear"), (Frames{{205, "MsgServ Deleted every message."}}));
  EXPECT_NE(std::find(desk.lines.begin(), desk.lines.end(), "KESTRUM_MSGSERV_DEGRADED relay"),
            desk.lines.end());
}

// Records the passwords it is asked to store and answers as scripted.
class ScriptedPasswordChanges final : public LoginAccountCommands {
public:
  PasswordChangeResult result{PasswordChangeResult::Kind::ChangeStored, true, "alice"};
  mutable std::vector<std::string> passwords;
  boost::asio::awaitable<PasswordChangeResult>
  change_user_password(const SessionRuntime& /*runtime*/, HandlerSlotScope* /*slot*/,
                       std::string password, SessionHandle /*requester*/,
                       bool /*utf8*/) override {
    passwords.push_back(std::move(password));
    co_return result;
  }
};

TEST(MsgServVerbs, PassChangesThePasswordAtOnce) {
  ServiceDesk desk;
  auto commands = std::make_shared<ScriptedPasswordChanges>();
  desk.runtime.account_commands = commands;
  EXPECT_EQ(desk.send("MsgServ pass"), (Frames{{205, "MsgServ wrong number of arguments"}}));
  EXPECT_EQ(desk.send("MsgServ pass newpass other words"),
            (Frames{{205, "MsgServ Password changed."}}));
  commands->result.kind = PasswordChangeResult::Kind::ChangeRefused;
  EXPECT_EQ(desk.send("MsgServ pass x"), (Frames{{404, "Invalid arguments"}}));
  commands->result.tell_user = false;
  EXPECT_EQ(desk.send("MsgServ pass x"), Frames{});
  EXPECT_EQ(commands->passwords, (std::vector<std::string>{"newpass", "x", "x"}));
}

TEST(NickServVerbs, APasswordIsTypedTwiceBeforeItIsChanged) {
  ServiceDesk desk;
  const Frames prompt{{205, "NickServ Please type \"register <pass>\" once more to confirm."}};
  const Frames confirmed{{205, "NickServ Password confirmed."}};
  const Frames mismatch{{205, "NickServ That does not match the password you typed before."}};
  const ServiceFollowUps::Call change{SessionEventKind::PasswordChange, 701, "secret", "NickServ"};
  struct Row {
    std::string payload;
    Frames answer;
    std::vector<ServiceFollowUps::Call> calls;
  };
  const std::vector<Row> rows{
      {"NickServ pass", {}, {}},
      {"NickServ pass secret", prompt, {}},
      // No password leaves the pending one as it was.
      {"NickServ pass", {}, {}},
      {"NickServ pass secret extra words", confirmed, {change}},
      {"NickServ pass one", prompt, {}},
      {"NickServ pass two", mismatch, {}},
      {"NickServ pass one", prompt, {}},
      {"NickServ register one",
       confirmed,
       {{SessionEventKind::PasswordChange, 701, "one", "NickServ"}}},
      // A register's typing confirms a pass.
      {"NickServ register secret", prompt, {}},
      {"NickServ PASS secret", confirmed, {change}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    desk.follow_ups->calls.clear();
    EXPECT_EQ(desk.send(row.payload), row.answer);
    EXPECT_EQ(desk.follow_ups->calls, row.calls);
  }
}

TEST(NickServVerbs, RegisterFollowsTheLevelRules) {
  struct Row {
    UserLevel level;
    bool allow_register;
    bool changes;
  };
  const std::vector<Row> rows{
      {UserLevel::Leech, true, false},
      {UserLevel::User, false, false},
      {UserLevel::User, true, true},
      {UserLevel::Moderator, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.level));
    ServiceDesk desk;
    desk.runtime.allow_register->store(row.allow_register);
    const SessionHandle bob = desk.harness.login({.name = "bob", .level = row.level});
    EXPECT_EQ(desk.send(bob, "NickServ register pw123").size(), 1u);
    Frames expected{{205, "NickServ Password confirmed."}};
    if (!row.changes) {
      expected.push_back({205, "NickServ permission denied"});
    }
    EXPECT_EQ(desk.send(bob, "NickServ register pw123"), expected);
    EXPECT_EQ(desk.follow_ups->calls.size(), row.changes ? 1u : 0u);
  }
}

// Balances in memory; a transfer fails when the giver holds too few points.
class LedgerOfPoints final : public PointStore {
public:
  PointSettings settings = switched_on();

  static PointSettings switched_on() {
    PointSettings on;
    on.enabled = true;
    return on;
  }
  mutable std::map<std::string, std::int64_t, std::less<>> balances{{"Gina", 100}, {"Bob", 10}};

  std::expected<std::optional<PointSettings>, PointError> load_settings() const override {
    return settings;
  }
  std::expected<std::int64_t, PointError> apply_login_floor(std::string_view account,
                                                            std::int64_t /*floor*/) const override {
    return read_balance(account);
  }
  std::expected<std::int64_t, PointError> read_balance(std::string_view account) const override {
    const auto found = balances.find(account);
    if (found == balances.end()) {
      return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
    }
    return found->second;
  }
  std::expected<void, PointError> apply_delta(std::string_view account,
                                              std::int64_t delta) const override {
    balances[std::string(account)] += delta;
    return {};
  }
  std::expected<TransferBalances, PointError> transfer(std::string_view from, std::string_view to,
                                                       std::int64_t amount) const override {
    if (balances[std::string(from)] < amount) {
      return std::unexpected(PointError::of(PointError::Kind::InsufficientBalance));
    }
    balances[std::string(from)] -= amount;
    balances[std::string(to)] += amount;
    return TransferBalances{balances[std::string(from)], balances[std::string(to)]};
  }
};

struct PointDesk : ServiceDesk {
  testing::AccountDatabase db;
  BlockingPool pool{1};
  testing::OutboxLogins logins{harness};
  std::shared_ptr<LedgerOfPoints> ledger = std::make_shared<LedgerOfPoints>();
  SessionHandle giver;
  SessionHandle bob;

  explicit PointDesk(UserLevel giver_level = UserLevel::User) {
    db.add_account(1, "Gina");
    db.add_account(2, "Bob");
    db.add_account(3, "Carol");
    testing::install_login_authority(runtime, pool, db.database());
    runtime.point_store = ledger;
    giver = logins.login({.name = "Gina", .level = giver_level});
    bob = logins.login({.name = "Bob"});
  }
};

TEST(ChanServPoint, GiftsPointsAndTellsTheReceiver) {
  struct Row {
    std::string payload;
    Frames answer;
    std::size_t notices;
  };
  const std::vector<Row> rows{
      {"ChanServ point #chat", {{205, "ChanServ Invalid arguments"}}, 0},
      {"ChanServ point #chat bob", {}, 0},
      {"ChanServ point #chat bob many", {}, 0},
      {"ChanServ point #chat carol 5", {}, 0},
      {"ChanServ point #chat bob -5", {{205, "ChanServ Invalid value"}}, 0},
      {"ChanServ point #chat bob 500", {{205, "ChanServ Not enough points"}}, 0},
      {"ChanServ point #chat bob 0",
       {{205, "ChanServ Points transferred    Gina: 100  Bob: 10"}},
       2},
      {"ChanServ point #chat bob 5 thanks for the help",
       {{205, "ChanServ Points transferred    Gina: 95  Bob: 15"}},
       3},
  };
  PointDesk desk;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(desk.send(desk.giver, row.payload), row.answer);
    EXPECT_EQ(desk.logins.messages(desk.bob).size(), row.notices);
  }
  desk.send(desk.giver, "ChanServ point #chat bob 1 thanks for the help");
  EXPECT_EQ(desk.logins.messages(desk.bob),
            (std::vector<Frames>{{{205, "Gina [Point transfer]"}},
                                 {{205, "Gina Gina transferred 1 points to you"}},
                                 {{205, "Gina Reason: thanks for the help"}}}));
}

TEST(ChanServPoint, SwitchedOffOrForOperatorsOnly) {
  PointDesk user_desk;
  user_desk.ledger->settings.user_transfer_mod_plus_only = true;
  EXPECT_EQ(user_desk.send(user_desk.giver, "ChanServ point #chat bob 5"),
            (Frames{{205, "ChanServ Only moderators and above can use this."}}));
  PointDesk moderator_desk(UserLevel::Moderator);
  moderator_desk.ledger->settings.user_transfer_mod_plus_only = true;
  EXPECT_EQ(moderator_desk.send(moderator_desk.giver, "ChanServ point #chat bob 5"),
            (Frames{{205, "ChanServ Points transferred    Gina: 95  Bob: 15"}}));
  moderator_desk.ledger->settings.enabled = false;
  EXPECT_EQ(moderator_desk.send(moderator_desk.giver, "ChanServ point #chat bob 5"),
            (Frames{{205, "ChanServ This feature is currently disabled"}}));
}

} // namespace
} // namespace kestrum
