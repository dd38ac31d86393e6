/*
 * Checks a login from its raw name and client text up to the decision to accept or refuse it. The
 * first tests call the validation functions directly with tables of input. The others wrap a test
 * request in a LoginFlow, run admission (and mostly the decision) on the io_context, and compare
 * the flow's state with the frames read from the request's receiver. The flow owns the name
 * reservation, so what a test asserts about a taken name depends on whether the flow is still
 * alive. No activation follows here, so a test that lets a login through disarms the flow's trace
 * itself.
 */
#include "login/flow/login_admission.hpp"
#include "login/flow/login_event.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "guild/guild_service.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/login/login_reply_types.hpp"
#include "server/login/login_runtime_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/small_argon2_hash.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "texts/session_texts.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::DecodedFrame;
using testing::kLoginError;
using D = LoginDecision;
using R = LoginRefusal;
using AdmissionKind = AdmissionResult::Kind;

// Builds a rule that is enabled unless told otherwise. When no message is given, the refusal text
// is made from the client string, as in "software BadClient is blocked."; a given message is sent
// as it stands.
ClientBlockRule rule(std::string pattern, ClientBlockMatchMode mode, bool enabled = true,
                     std::string message = "") {
  return ClientBlockRule{enabled, std::move(pattern), mode, std::move(message), ""};
}

// The login compares the client text with the rules byte for byte: case counts, white
// space at both ends is trimmed first and only the first 32 characters take part.
TEST(LoginNameValidationTest, BlockRulesMatchTheTrimmedCutClientTextExactly) {
  using M = ClientBlockMatchMode;
  // The two strings share their first 32 characters. Cut to 32, the long client equals the short
  // pattern, so that exact rule matches, while the 40-character pattern has nothing left to equal.
  // The digits 5678 stand at characters 37 to 40, behind the cut, so a contains rule misses them.
  const std::string thirty_two(32, 'c');
  const std::string forty = thirty_two + "12345678";
  struct Case {
    const char* name;
    std::vector<ClientBlockRule> rules;
    std::string client;
    bool utf8;
    std::optional<std::string> reason; // none: not blocked
  };
  // Two rows need a closer look. A pattern with a leading blank cannot equal the client, because
  // only the client loses its blank. In the CP932 row the pattern is UTF-8 and the client bytes
  // are not, so a match requires the client to be decoded before it is compared.
  const std::vector<Case> cases = {
      {"exact, same case", {rule("BadClient", M::Exact)}, "BadClient", true,
       "software BadClient is blocked."},
      {"exact, other case", {rule("BadClient", M::Exact)}, "badclient", true, std::nullopt},
      {"prefix, other case", {rule("WinMX", M::Prefix)}, "winmx 3.54", true, std::nullopt},
      {"prefix", {rule("WinMX", M::Prefix, true, "no WinMX")}, "WinMX 3.54", true, "no WinMX"},
      {"contains, other case", {rule("LEECH", M::Contains)}, "super leecher 1.0", true,
       std::nullopt},
      {"contains", {rule("leech", M::Contains, true, "x")}, "super leecher 1.0", true, "x"},
      {"no Unicode case folding", {rule("\xC3\x84pp", M::Exact)}, "\xC3\xA4pp", true,
       std::nullopt},
      {"white space trimmed before exact", {rule("BadClient", M::Exact, true, "x")},
       " \tBadClient \r\n", true, "x"},
      {"the pattern is not trimmed", {rule(" BadClient", M::Exact)}, " BadClient", true,
       std::nullopt},
      {"exact on the first 32 characters", {rule(thirty_two, M::Exact, true, "x")}, forty, true,
       "x"},
      {"a 40-character pattern never matches", {rule(forty, M::Exact)}, forty, true,
       std::nullopt},
      {"contains past the cut", {rule("5678", M::Contains)}, forty, true, std::nullopt},
      {"disabled rules are skipped",
       {rule("bad", M::Contains, false, "first"), rule("bad", M::Prefix, true, "second")},
       "bad one", true, "second"},
      {"CP932 client in a CP932 session", {rule("\xE3\x83\x86\xE3\x82\xB9", M::Prefix, true, "x")},
       "\x83\x65\x83\x58\x83\x67", false, "x"},
      {"no rule", {}, "anything", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid nick makes the block decide the login, so the refusal text shows.
    auto names = validate_login_names("bad nick", c.client, c.utf8, c.rules, false,
                                      ProtocolLanguage::English);
    ASSERT_FALSE(names.has_value());
    // When no rule matches, the bad nick is what remains to refuse. That tells "not blocked" apart
    // from "blocked" without a second call.
    if (!c.reason) {
      EXPECT_EQ(names.error(), D{D::UnusableName{"bad nick"}});
      continue;
    }
    // Only the message is compared here, since the table does not state the second text of the
    // match. The pointer is asserted first because the next check reads through it.
    const auto* blocked = std::get_if<D::ClientBlocked>(&names.error().value);
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->match.message, *c.reason);
  }
}

// A client string needs at least three characters once blanks and control characters at its ends
// are gone, must hold no control character inside, and must not be the word "console" in any case.
TEST(LoginNameValidationTest, ClientStrings) {
  struct Case {
    std::string client;
    bool acceptable;
  };
  // " \x01abc\x1f " passes because its control characters sit at the ends, while "a\tbc" fails on
  // the one inside. A no-break space counts as an ordinary character, so "a", that space and "b"
  // make three. Some literals are split in two because a hex escape would otherwise swallow the
  // letters a to f that follow it.
  const std::vector<Case> cases = {
      {"abc", true},
      {"ab", false},
      {"  ab \t", false},
      {" \x01"
       "abc\x1f ",
       true},
      {"Console", false},
      {"CONSOLE", false},
      {" console ", false},
      {"consoles", true},
      {"a\x7f"
       "b",
       false},
      {"ab\xC2\x85", false},
      {"a\xC2\xA0"
       "b",
       true},
      {"a\tbc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(is_acceptable_client_string(c.client), c.acceptable);
  }
}

// The order of name validation decides which refusal a login gets.
TEST(LoginNameValidationTest, Order) {
  // The first rule has no message of its own and the second has one, so the cases can tell
  // generated text from a rule's text.
  const std::vector<ClientBlockRule> rules = {
      rule("blocked", ClientBlockMatchMode::Prefix),
      rule("own", ClientBlockMatchMode::Prefix, true, "go away")};
  // The first text repeats the client string that was sent; the second is fixed and is also
  // expected beside a rule's own message.
  const ClientBlockMatch fallback_match{"software blocked 1.0 is blocked.",
                                        "Client software is blocked."};
  // A case states either the refusal or the decoded nick. The flag utf8 gives the session's
  // encoding, and two_byte says whether a nick outside ASCII may be used.
  struct Case {
    const char* name;
    std::string nick;
    std::string client;
    bool utf8;
    bool two_byte;
    std::optional<D> refusal;
    std::optional<std::string> decoded_nick;
  };
  // Nick and client are decoded differently. The nick bytes 82 A0 are not valid UTF-8, so a UTF-8
  // session reads them as CP932 and two_byte then settles whether the result is usable. A client
  // in UTF-8 gets no such second reading in a CP932 session and is unreadable. With "bad nick", a
  // matching block rule wins over the nick, and the nick wins over the short client "ab".
  const std::vector<Case> cases = {
      {"valid", "alice", "client 1.0", true, false, std::nullopt, "alice"},
      {"nick undecodable in both: shown with ?", "al\xff", "client 1.0", true, false,
       D{D::UnusableName{"al?"}}, {}},
      {"nick read as CP932 in a UTF-8 session", "\x82\xa0", "client 1.0", true, true, std::nullopt,
       "\xE3\x81\x82"},
      {"two-byte nick in ASCII mode", "\x82\xa0", "client 1.0", true, false,
       D{D::UnusableName{"\xE3\x81\x82"}}, {}},
      {"client undecodable in both", "alice", "c\xff", false, false,
       D{D::InvalidClient{.unreadable = true}}, {}},
      {"UTF-8 client text in a CP932 session", "alice", "\xe3\x81\x82 1.0", false, false,
       D{D::InvalidClient{.unreadable = true}}, {}},
      {"blocked client, valid nick: not refused here", "alice", "blocked 1.0", true, false,
       std::nullopt, "alice"},
      {"blocked client, invalid nick",
       "bad nick",
       "blocked 1.0",
       true,
       false,
       D{D::ClientBlocked{fallback_match}},
       {}},
      {"rule's own message",
       "bad nick",
       "own 2.0",
       true,
       false,
       D{D::ClientBlocked{{"go away", "Client software is blocked."}}},
       {}},
      {"invalid nick before invalid client", "bad nick", "ab", true, false,
       D{D::UnusableName{"bad nick"}}, {}},
      {"invalid client", "alice", "ab", true, false, D{D::InvalidClient{}}, {}},
      {"client named console", "alice", "Console", true, false, D{D::InvalidClient{}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = validate_login_names(c.nick, c.client, c.utf8, rules, c.two_byte,
                                      ProtocolLanguage::English);
    if (c.refusal) {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->nick, *c.decoded_nick);
    // A blocked client with a valid nick is not refused at this point; the match is handed on in
    // the result for a later step. Among the accepted cases only "blocked 1.0" hits a rule, so the
    // prefix test is enough.
    EXPECT_EQ(names->block_match.has_value(), c.client.starts_with("blocked"));
  }
}

// Decides whether a new login comes from the address of a terminal its nick already has online, in
// which case it may take that terminal's place.
TEST(LoginAdmissionFactsTest, ReplacesTerminal) {
  // Fills just the level and the address of a snapshot, the two values these cases vary.
  const auto terminal = [](UserLevel level, std::string_view address) {
    SessionSnapshot snapshot;
    snapshot.identity.level = level;
    snapshot.address = test_address(address);
    return snapshot;
  };
  const IpAddress here = test_address("192.0.2.7");
  struct Case {
    const char* name;
    std::vector<SessionSnapshot> terminals;
    bool multi_login;
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"same address", {terminal(UserLevel::User, "192.0.2.7")}, false, true},
      {"other address", {terminal(UserLevel::User, "192.0.2.8")}, false, false},
      {"console", {terminal(UserLevel::Console, "192.0.2.7")}, false, false},
      {"mapped address is not IPv4", {terminal(UserLevel::User, "::ffff:192.0.2.7")}, false, false},
      {"second terminal, multi-login on",
       {terminal(UserLevel::User, "192.0.2.8"), terminal(UserLevel::User, "192.0.2.7")},
       true,
       true},
      {"second terminal, multi-login off: the preferred one only",
       {terminal(UserLevel::User, "192.0.2.8"), terminal(UserLevel::User, "192.0.2.7")},
       false,
       false},
      {"offline", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaces_terminal(c.terminals, here, c.multi_login), c.replaces);
  }
}

// A guild that owns one nick. It compares with the lower-case form as given, so a login as
// "Guilder" is caught only if the caller folds the nick before asking.
class OwningGuild final : public GuildService {
public:
  bool owns_nick(std::string_view folded_nick) const override { return folded_nick == "guilder"; }
};

// Sets up a login runtime with one stored account and a console name, and adds helpers that run a
// login to its end and check how it was refused.
class LoginAdmissionTest : public LoginRuntimeTest {
protected:
  // The account must exist before its level can be updated. The stored level 2 is what later tests
  // read back as Moderator.
  LoginAdmissionTest() {
    db.add_account(1, "Modder");
    db.exec("UPDATE users SET level = 2 WHERE username = 'Modder'");
    runtime.console_username.store("Admin");
  }

  // What is left of a login once its flow is gone. Completion and reason are copied while the flow
  // lives, name_taken_after is asked afterwards, and read is filled for a refused login only.
  struct Run {
    std::optional<AcceptedLoginDecision> accepted;
    std::optional<EventCompletion> completion;
    std::optional<LoginAbortReason> reason;
    testing::ReadOutcome read;
    bool name_taken_after = false;
  };

  // Runs admission and the decision on a login, then ends the flow (releasing what it
  // holds) and reads what the session got.
  template <class Adjust>
  Run run(testing::LoginFields fields, Adjust adjust) {
    testing::TestLoginRequest login = testing::make_test_login(io, fields);
    // These defaults come before adjust, so that a test can overrule them, for instance by
    // forbidding unregistered logins again.
    login.request->settings.allow_unregistered = true;
    login.request->login_deadline = login_deadline;
    adjust(login.request->settings);
    Run out;
    {
      // The inner scope ends the flow before the name and the receiver are looked at. Asked any
      // earlier, the registry would still show the reservation of an accepted login as a taken
      // name.
      LoginFlow flow(runtime, std::move(login.request));
      out.accepted = testing::run_coro(io, [&] { return admit_and_decide(runtime, flow); });
      out.completion = flow.completion;
      out.reason = flow.trace.reason();
      if (out.accepted) {
        // An accepted login must still hold its name here, because activation takes over the
        // reservation from the flow.
        EXPECT_TRUE(flow.reservation.held());
        EXPECT_TRUE(harness.reg().is_name_taken(fields.nick));
        flow.trace.disarm();
      }
    }
    // No session was registered, so a name that is still taken now belongs to somebody else or was
    // not given back.
    out.name_taken_after = harness.reg().is_name_taken(fields.nick);
    if (!out.accepted) {
      // An accepted login gets its answer from activation, which does not run here, so there is
      // nothing to read for it.
      out.read = testing::read_outcome(io, *login.receiver);
    }
    return out;
  }
  Run run(testing::LoginFields fields) {
    return run(std::move(fields), [](LoginPolicy&) {});
  }

  // The deadline of each login run; by default long past, so that no wait on another
  // session has time left.
  std::chrono::steady_clock::time_point login_deadline{};

  // The numeric code is checked twice: in the completion of the login event and, cast to
  // LoginRefusal, in the answer the session received. Both must come from the same code, such as 4
  // for a duplicate name. The frames are compared as a whole, so an extra frame fails as well.
  void expect_refused(const Run& run, LoginAbortReason reason, std::uint8_t code,
                      std::vector<DecodedFrame> frames) {
    EXPECT_FALSE(run.accepted.has_value());
    EXPECT_EQ(run.reason, reason);
    EXPECT_EQ(run.completion, login_end_completion(code));
    EXPECT_EQ(run.read.frames, frames);
    EXPECT_EQ(run.read.reason, static_cast<LoginRefusal>(code));
  }
};

// An unregistered nick is accepted without an account, and its name is free again once the flow
// has ended although nothing released it explicitly.
TEST_F(LoginAdmissionTest, UnregisteredLoginIsAdmittedAndItsReservationEndsWithTheFlow) {
  const Run admitted = run({.nick = "newbie"});
  ASSERT_TRUE(admitted.accepted.has_value());
  EXPECT_FALSE(admitted.accepted->account.has_value());
  EXPECT_FALSE(admitted.name_taken_after);
  EXPECT_TRUE(capture.with_event("KESTRUM_LOGIN_REJECTION_UNCLASSIFIED").empty());
}

// A ban on the nick that ran out is lifted before the credential check compares the
// login with the ban list, so the login goes through and the ban is gone.
TEST_F(LoginAdmissionTest, ExpiredBanIsLiftedBeforeTheBanCheck) {
  NewBan ban{.id = testing::test_id(1),
             .username = "newbie",
             .admin = "op",
             .reason = "spam",
             .banned_at = 100,
             .banned_at_utc = format_utc_timestamp(100).value(),
             .expires_at = 150,
             .expires_at_utc = format_utc_timestamp(150).value()};
  ASSERT_TRUE(insert_ban(db.database(), ban).has_value());
  const Run admitted = run({.nick = "newbie"});
  ASSERT_TRUE(admitted.accepted.has_value());
  // The call returns the bans it removes. At time 1000 a ban that ended at 150 would be among them
  // if it were still stored, so an empty answer shows that admission had already lifted it.
  const auto left = remove_expired_bans(db.database(), 1'000);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// Logins that reach the account read in the same turn of the loop share its job; each is
// still judged by its own reads: the banned nick among them is refused with its ban, and
// the others are admitted under their own names.
TEST_F(LoginAdmissionTest, LoginsOfOneBurstAreEachJudgedByTheirOwnReads) {
  // No expiry is set, so this ban cannot lapse and be lifted the way an expired one is.
  NewBan ban{.id = testing::test_id(1),
             .username = "banned",
             .admin = "op",
             .reason = "spam",
             .banned_at = 100,
             .banned_at_utc = format_utc_timestamp(100).value()};
  ASSERT_TRUE(insert_ban(db.database(), ban).has_value());
  const std::vector<std::string> nicks = {"first", "banned", "second", "last"};
  // The coroutines refer to these vectors by index and must not outlive them. They start to run
  // only in io.run(), after the vectors have stopped growing, and each flow sits behind a pointer
  // so that its address stays the same.
  std::vector<testing::TestLoginRequest> logins;
  std::vector<std::unique_ptr<LoginFlow>> flows;
  std::vector<std::optional<AcceptedLoginDecision>> decided(nicks.size());
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    // Each login gets its own address and, below, its own session id, so that the burst looks like
    // four separate sessions to the registry.
    const std::string peer = "203.0.113." + std::to_string(i + 1);
    logins.push_back(testing::make_test_login(io, {.nick = nicks[i], .peer = peer}));
    logins.back().request->settings.allow_unregistered = true;
    logins.back().request->session_id.bytes[15] = static_cast<unsigned char>(i + 1);
    flows.push_back(std::make_unique<LoginFlow>(runtime, std::move(logins.back().request)));
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          decided[i] = co_await admit_and_decide(runtime, *flows[i]);
        },
        boost::asio::detached);
  }
  // Returns once the logins have run out of work. The restart is needed because a stopped
  // io_context would return at once from its next run, and the receiver is still to be read on it.
  io.run();
  io.restart();
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    SCOPED_TRACE(nicks[i]);
    EXPECT_EQ(decided[i].has_value(), nicks[i] != "banned");
    // The flows are still alive, so the accepted nicks are reserved at this moment. The banned
    // nick must be free already, even though its flow has not ended either.
    EXPECT_EQ(harness.reg().is_name_taken(nicks[i]), nicks[i] != "banned");
  }
  EXPECT_EQ(flows[1]->trace.reason(), LoginAbortReason::Banned);
  for (std::size_t i = 0; i < nicks.size(); ++i) {
    // Accepted flows are disarmed before they are destroyed; the refused one stays armed and keeps
    // its reason.
    if (decided[i]) {
      flows[i]->trace.disarm();
    }
  }
  // The refusal goes out as its flow ends.
  flows.clear();
  const testing::ReadOutcome refused = testing::read_outcome(io, *logins[1].receiver);
  EXPECT_EQ(refused.frames, (std::vector<DecodedFrame>{{kLoginError, "You are banned: spam"}}));
}

TEST_F(LoginAdmissionTest, RegisteredAccountFactsAreCollected) {
  // Calls admit_login alone, without the decision, so that the facts collected on the flow can be
  // inspected while it lives. The nick is sent in lower case and must find the account stored as
  // "Modder".
  testing::TestLoginRequest login = testing::make_test_login(io, {.nick = "modder"});
  LoginFlow flow(runtime, std::move(login.request));
  const AdmissionResult result = testing::run_coro(io, [&] { return admit_login(runtime, flow); });
  EXPECT_EQ(result.kind, AdmissionKind::Admitted);
  ASSERT_TRUE(flow.account.has_value());
  EXPECT_EQ(flow.account->username, "Modder");
  EXPECT_EQ(flow.level, UserLevel::Moderator);
  EXPECT_FALSE(flow.friend_account);
  EXPECT_TRUE(flow.reservation.held());
  flow.trace.disarm();
}

// A login without an account takes the level the login policy gives unregistered
// logins; an account keeps its own level whatever that policy says.
TEST_F(LoginAdmissionTest, TheLevelIsTheAccountsElseThePolicysUnregisteredLevel) {
  struct Case {
    const char* nick;
    UserLevel unregistered;
    UserLevel level;
  };
  // The last case sets the policy to Leech for a nick with an account: the flow must end up with
  // Moderator, the account's level. The first two show that the policy's value is passed through
  // and not replaced by a fixed one.
  for (const Case& c : {Case{"newbie", UserLevel::Leech, UserLevel::Leech},
                        Case{"newbie", UserLevel::User, UserLevel::User},
                        Case{"modder", UserLevel::Leech, UserLevel::Moderator}}) {
    SCOPED_TRACE(c.nick);
    testing::TestLoginRequest login = testing::make_test_login(io, {.nick = c.nick});
    login.request->settings.unregistered_level = c.unregistered;
    LoginFlow flow(runtime, std::move(login.request));
    const AdmissionResult result = testing::run_coro(io, [&] { return admit_login(runtime, flow); });
    EXPECT_EQ(result.kind, AdmissionKind::Admitted);
    EXPECT_EQ(flow.level, c.level);
    flow.trace.disarm();
  }
}

// The switch ends a login with code 5, the code a full server uses, but the session gets no error
// text. The name must not stay reserved.
TEST_F(LoginAdmissionTest, RefusalSwitchEndsAtOnce) {
  runtime.login_refused->store(true);
  const Run refused = run({});
  EXPECT_EQ(refused.completion, login_end_completion(5));
  EXPECT_TRUE(refused.read.frames.empty());
  EXPECT_EQ(refused.read.reason, LoginRefusal::Infrastructure);
  EXPECT_FALSE(refused.name_taken_after);
}

// A refused data port is refused before the capacity check, even on a full server; a
// trap port likewise.
TEST_F(LoginAdmissionTest, PortPolicyComesBeforeCapacity) {
  // A limit of zero makes the server full with nobody on it, so any login that reaches the
  // capacity check is refused there. The first two logins must therefore fail on their port, with
  // code 0.
  runtime.session_limit = std::make_shared<std::atomic<std::uint64_t>>(0);
  expect_refused(run({},
                     [](LoginPolicy& p) {
                       p.refused_data_ports = {{1, 6699}};
                     }),
                 LoginAbortReason::Port, 0,
                 {{kLoginError, "This server does not allow data port 6699."}});
  expect_refused(run({}, [](LoginPolicy& p) { p.refused_connecting_ports = {{8888}}; }),
                 LoginAbortReason::Port, 0,
                 {{kLoginError, "You are connecting to a port that must not be used."}});
  // The same login without a port rule is refused as full. This proves that the two refusals above
  // came before a capacity check that would have failed too.
  expect_refused(run({}), LoginAbortReason::ServerFull, 5,
                 {{kLoginError, "This server is full (0 users)"}});
}

TEST_F(LoginAdmissionTest, ConsoleNameInAnyCaseIsADuplicate) {
  // The console name is stored as "Admin", so just one of these spellings equals it exactly; the
  // other two need a comparison that ignores case.
  for (const char* nick : {"Admin", "aDMIN", "admin"}) {
    SCOPED_TRACE(nick);
    const Run refused = run({.nick = nick});
    expect_refused(refused, LoginAbortReason::Duplicate, 4,
                   {{kLoginError, "Another user with this name is online"}});
  }
  // Each of the three attempts writes one endpoint line. The second shows the nick as it was
  // typed, not in its folded or configured form, and carries the result, which the line of a
  // successful login does not have.
  const std::vector<std::string> endpoint = capture.with_event("KESTRUM_LOGIN_ENDPOINT");
  ASSERT_EQ(endpoint.size(), 3U);
  EXPECT_EQ(endpoint[1], "KESTRUM_LOGIN_ENDPOINT user=aDMIN ip=198.51.100.7 peer_port=51000 "
                         "local_port=8888 client=client 1.0 link_speed=3 data_port=6699 "
                         "result=duplicate");
}

// On a full server a user reconnecting from the address of its live terminal passes the
// capacity step: it is looked at as the holder's replacement (and refused as full later
// only because its holder could not be reclaimed); another address, or another user from
// the same address, is refused at once, with the session count in the text.
TEST_F(LoginAdmissionTest, CapacityLetsTheSameAddressThrough) {
  // One session against a limit of one: the server is full, and its only user sits at the address
  // the second case logs in from.
  harness.login({.name = "alice", .address = "198.51.100.7"});
  runtime.session_limit = std::make_shared<std::atomic<std::uint64_t>>(1);
  struct Case {
    std::string nick;
    std::string peer;
    bool replaces;
  };
  // Nick and address must both match. The first case has the right nick from elsewhere and the
  // third the right address under another nick; neither counts as a replacement.
  for (const Case& c : {Case{"alice", "203.0.113.9", false}, Case{"alice", "198.51.100.7", true},
                        Case{"bob", "198.51.100.7", false}}) {
    SCOPED_TRACE(c.nick + " " + c.peer);
    testing::TestLoginRequest login =
        testing::make_test_login(io, {.nick = c.nick, .peer = c.peer});
    {
      // The flow is inspected and then ended by this scope before the receiver is read, because
      // the refusal goes out as the flow ends.
      LoginFlow flow(runtime, std::move(login.request));
      const AdmissionResult result =
          testing::run_coro(io, [&] { return admit_login(runtime, flow); });
      EXPECT_EQ(result.kind, AdmissionKind::Ended);
      // The flag is set in all three cases, so it alone does not say that a login was turned away;
      // replaces_terminal tells them apart.
      EXPECT_TRUE(flow.capacity_reached);
      EXPECT_EQ(flow.replaces_terminal, c.replaces);
      EXPECT_EQ(flow.trace.reason(), LoginAbortReason::ServerFull);
      EXPECT_EQ(flow.completion, login_end_completion(5));
    }
    const testing::ReadOutcome read = testing::read_outcome(io, *login.receiver);
    EXPECT_EQ(read.frames,
              (std::vector<DecodedFrame>{{kLoginError, "This server is full (1 users)"}}));
  }
  // The failed attempt to replace the holder must leave alice with her one session and no second
  // terminal.
  EXPECT_EQ(harness.reg().snapshots_by_username(nick_key("alice")).size(), 1U);
  EXPECT_FALSE(harness.reg().is_name_taken("bob"));
}

TEST_F(LoginAdmissionTest, InvalidClientStringsAreRefused) {
  // Two strings are too short once their blanks are gone, and two are the reserved word in
  // different case. The nick is the valid default, so the refusal can only be about the client.
  for (const char* client : {"ab", " x ", "Console", "cONSOLE"}) {
    SCOPED_TRACE(client);
    const Run refused = run({.client = client});
    expect_refused(refused, LoginAbortReason::Client, 0,
                   {{kLoginError, "Invalid client software."}});
    EXPECT_FALSE(refused.name_taken_after);
  }
}

// A blocked client string is refused at admission only together with an invalid nick;
// with a valid nick admission goes on and the decision refuses it.
TEST_F(LoginAdmissionTest, BlockedClient) {
  // The pattern "Leech" matches inside "SuperLeech 1.0" with the same capitals.
  const auto block = [](LoginPolicy& p) {
    p.client_block_rules = {rule("Leech", ClientBlockMatchMode::Contains)}; // case counts
  };
  expect_refused(run({.nick = "bad nick", .client = "SuperLeech 1.0"}, block),
                 LoginAbortReason::Client, 0,
                 {{kLoginError, "software SuperLeech 1.0 is blocked."}});

  // Admission and decision are run separately from here on, so that the test can see between them:
  // the block match is noted on the flow and the name is reserved, yet no refusal has been made.
  testing::TestLoginRequest login = testing::make_test_login(io, {.client = "SuperLeech 1.0"});
  login.request->settings.allow_unregistered = true;
  block(login.request->settings);
  LoginFlow flow(runtime, std::move(login.request));
  const AdmissionResult result = testing::run_coro(io, [&] { return admit_login(runtime, flow); });
  EXPECT_EQ(result.kind, AdmissionKind::Admitted);
  EXPECT_TRUE(flow.block_match.has_value());
  EXPECT_TRUE(flow.reservation.held());
  // The decision turns the noted match into a refusal with the same text as above, so the user
  // cannot tell at which step the login was stopped.
  const auto accepted = testing::run_coro(io, [&] { return decide_login(runtime, flow); });
  EXPECT_FALSE(accepted.has_value());
  EXPECT_EQ(flow.trace.reason(), LoginAbortReason::Client);
  const testing::ReadOutcome read = testing::read_outcome(io, *login.receiver);
  EXPECT_EQ(read.frames,
            (std::vector<DecodedFrame>{{kLoginError, "software SuperLeech 1.0 is blocked."}}));
}

TEST_F(LoginAdmissionTest, GuildOwnedNickIsADuplicate) {
  runtime.guild = std::make_shared<OwningGuild>();
  // The capital letter is deliberate: the guild knows the nick in lower case only.
  const Run refused = run({.nick = "Guilder"});
  expect_refused(refused, LoginAbortReason::Duplicate, 4,
                 {{kLoginError, "Another user with this name is online"}});
  EXPECT_FALSE(refused.name_taken_after);
  // A nick the guild does not own passes with the same guild in place.
  EXPECT_TRUE(run({.nick = "other"}).accepted.has_value());
}

// A nick online here (one terminal that cannot be reclaimed) is a duplicate; the holder
// is not disturbed and nothing stays reserved for the new login.
TEST_F(LoginAdmissionTest, OnlineNickIsADuplicate) {
  // The fixture's default deadline is long past, so the login cannot wait for this holder to leave
  // and has to be refused straight away. The nick in capitals shows that names are compared in
  // folded form.
  const SessionHandle holder = harness.login({.name = "carol", .address = "192.0.2.50"});
  const Run refused = run({.nick = "CAROL"});
  expect_refused(refused, LoginAbortReason::Duplicate, 4,
                 {{kLoginError, "Another user with this name is online"}});
  EXPECT_TRUE(harness.reg().snapshot_by_session(holder).has_value());
  EXPECT_EQ(harness.reg().snapshots_by_username(nick_key("carol")).size(), 1U);
}

// A name held by a terminal whose own client has gone is free once that session has
// left, with multi-login on or off: the login asks the holder's session once, waits for
// its end and takes the name as a first terminal. A holder whose connection is open
// keeps the name, and the login is refused as a duplicate.
TEST_F(LoginAdmissionTest, AHolderWhoseClientHasGoneIsWaitedFor) {
  // The nicks differ from case to case, so a holder left online by one case cannot affect the
  // next.
  struct Case {
    const char* nick;
    bool multi_login;
    bool client_gone;
  };
  const Case cases[] = {
      {"gone1", false, true},
      {"open1", false, false},
      {"goneMulti", true, true},
      {"openMulti", true, false},
  };
  // Both limits lie far beyond the time the simulated holder needs to answer. The outcome then
  // depends on that answer and not on a timeout.
  runtime.ghost_probe_timeout_ms = 60000;
  login_deadline = std::chrono::steady_clock::now() + 60s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    runtime.multi_login_enabled->store(c.multi_login);
    std::optional<BudgetedReceiver> outbox;
    // The outbox gives the test the holder's end of the message queue, through which the login's
    // question arrives.
    const SessionHandle holder = harness.login_with_outbox(
        {.name = c.nick, .address = "192.0.2.50"}, io.get_executor(), outbox);
    std::vector<OutboxMessage::Kind> asked;
    // The holder's session: it answers the check, or, its client gone, leaves. It stops
    // waiting in the end, so that a login that never asks fails the test, not hangs it.
    auto session = [&]() -> boost::asio::awaitable<void> {
      using namespace kestrum::race_operators;
      // Waits for a message or ten seconds, whichever comes first. Index 0 means that the receive
      // won; even then the message may be empty, and in both failing cases the coroutine leaves
      // without recording a question.
      auto taken = co_await (outbox->recv() || testing::pause_for(10s));
      if (taken.index() != 0 || !std::get<0>(taken)) {
        co_return;
      }
      std::optional<OutboxMessage>& message = std::get<0>(taken);
      asked.push_back(message->kind);
      // The signal carries the answer back to the waiting login. A holder with an open connection
      // sends true; one whose client has gone sends nothing and ends its session instead, which is
      // what the login then waits for.
      OutboxSignal signal = message->take_signal();
      if (c.client_gone) {
        harness.reg().logical_disconnect(holder);
        (void)harness.reg().end_session(holder, false);
      } else {
        (void)signal->send(true);
      }
    };
    // Spawned before the login starts, since both run on the same io_context and the login can go
    // on only when the holder has reacted.
    boost::asio::co_spawn(io, session(), boost::asio::detached);

    const Run login = run({.nick = c.nick});
    // Exactly one connection check may arrive, also when the answer is that the holder stays.
    EXPECT_EQ(asked, std::vector{OutboxMessage::Kind::ConnectionCheck});
    if (c.client_gone) {
      EXPECT_TRUE(login.accepted.has_value());
      // The holder has left and the new login's flow has ended, so nobody has the name any more.
      EXPECT_FALSE(login.name_taken_after);
    } else {
      expect_refused(login, LoginAbortReason::Duplicate, 4,
                     {{kLoginError, "Another user with this name is online"}});
      EXPECT_TRUE(harness.reg().snapshot_by_session(holder).has_value());
    }
  }
}

// The per-address limit counts against users below Moderator from a public address.
TEST_F(LoginAdmissionTest, PerAddressLimit) {
  // One session per address; the zero leaves the rate of new logins unlimited. Bob uses up the
  // public address and dave the local one, so alice's default address is full while erin may still
  // join dave's.
  runtime.connection_limits.store({1, 0, false});
  harness.login({.name = "bob", .address = "198.51.100.7"});
  harness.login({.name = "dave", .address = "192.168.1.5"});
  expect_refused(run({.nick = "alice"}), LoginAbortReason::ConnectionLimit, 0,
                 {{kLoginError, "Too many users from the same IP"}});
  EXPECT_TRUE(run({.nick = "alice", .peer = "203.0.113.1"}).accepted.has_value());
  // A local network address is never limited.
  EXPECT_TRUE(run({.nick = "erin", .peer = "192.168.1.5"}).accepted.has_value());
}

// An unregistered nick's credential check works from the ban its account job read: each
// refusal is the one the stored bans and rules give, rule order included, and a ban
// that admission itself writes (an access rule reflecting the address) still refuses.
// With a common password the check keeps its own pool job and reads the bans there.
TEST_F(LoginAdmissionTest, UnregisteredRefusalsFollowTheStoredBansAndRules) {
  // The defaults describe a login that is accepted, so each case names just what differs. Without
  // a reason the code and the frames are not looked at.
  struct Case {
    const char* name = "";
    std::optional<std::string> banned_nick = std::nullopt;
    std::optional<std::string> banned_address = std::nullopt;
    std::vector<const char*> rules = {};
    bool unregistered_allowed = true;
    bool common_password = false;
    std::uint16_t per_address_limit = 0;
    std::optional<LoginAbortReason> reason = std::nullopt; // none: accepted
    std::uint8_t code = 0;
    std::vector<DecodedFrame> frames = {};
  };
  const DecodedFrame banned{kLoginError, "You are banned: spam"};
  const DecodedFrame generic{kLoginError, "Invalid user name or password"};
  // Several rows break more than one rule, and the expected text shows which one wins. The banned
  // address, for example, comes with unregistered logins forbidden and its address limit of one
  // used up by bob, yet the ban is reported. With deny-always and a ban together, the generic text
  // appears and the ban is not mentioned.
  const std::vector<Case> cases = {
      {.name = "no ban, no rule"},
      {.name = "a banned nick",
       .banned_nick = "newbie",
       .reason = LoginAbortReason::Banned,
       .frames = {banned}},
      {.name = "a banned address, before the unregistered switch and the address limit",
       .banned_address = "198.51.100.7",
       .unregistered_allowed = false,
       .per_address_limit = 1,
       .reason = LoginAbortReason::Banned,
       .frames = {banned}},
      {.name = "deny-always, before the ban",
       .banned_nick = "newbie",
       .rules = {"('198.51.100.7', 'ipv4', 'deny-always', 1)"},
       .reason = LoginAbortReason::AccessRestricted,
       .frames = {generic}},
      {.name = "deny-bad-auth, after the ban",
       .rules = {"('198.51.100.7', 'ipv4', 'deny-bad-auth', 1)"},
       .reason = LoginAbortReason::AccessRestricted,
       .frames = {generic}},
      {.name = "a ban reflected by admission refuses",
       .rules = {"('198.51.100.7', 'ipv4', 'reflect-ban', 1)"},
       .reason = LoginAbortReason::Banned,
       .frames = {{kLoginError, "You are banned: access restriction rule"}}},
      {.name = "the address limit",
       .per_address_limit = 1,
       .reason = LoginAbortReason::ConnectionLimit,
       .frames = {{kLoginError, "Too many users from the same IP"}}},
      {.name = "with a common password, a banned nick",
       .banned_nick = "newbie",
       .common_password = true,
       .reason = LoginAbortReason::Banned,
       .frames = {banned}},
      {.name = "with a common password, the wrong one",
       .common_password = true,
       .reason = LoginAbortReason::CommonPassword,
       .code = 3,
       .frames = {{kLoginError, "That password cannot be used to log in to this server."}}},
  };
  // Rules are read from the database at each login, so one source serves all cases although their
  // rows change.
  runtime.access_rules = stored_login_access_rules(runtime.login_authority, db.database(), {});
  // Bob fills the address once for the whole table. That matters only where a case sets the limit
  // to one, since zero switches the limit off.
  harness.login({.name = "bob", .address = "198.51.100.7"});
  unsigned char ban_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Admission itself can store a ban, as the reflect-ban case does. Without clearing the ban
    // tables that row would refuse the cases after it.
    db.exec("DELETE FROM access_ban_provenance");
    db.exec("DELETE FROM ban_link_sync");
    db.exec("DELETE FROM ban_entries");
    db.exec("DELETE FROM access_control_rules");
    if (c.banned_nick || c.banned_address) {
      // One ban carries the nick or the address, whichever the case sets; the other stays empty.
      // The id grows with each ban, so no two share one.
      NewBan ban{.id = testing::test_id(ban_id++),
                 .username = c.banned_nick,
                 .ip_address = c.banned_address,
                 .admin = "op",
                 .reason = "spam",
                 .banned_at = 100,
                 .banned_at_utc = format_utc_timestamp(100).value()};
      ASSERT_TRUE(insert_ban(db.database(), ban).has_value());
    }
    // Each entry is a row of SQL values in the order value, kind, action and enabled.
    for (const char* values : c.rules) {
      db.exec(
          std::string("INSERT INTO access_control_rules (value, kind, action, enabled) VALUES ") +
          values);
    }
    runtime.connection_limits.store({c.per_address_limit, 0, false});
    // Runs after the helper has allowed unregistered logins, so the case has the last word on that
    // switch. The common password is given to the policy as a hash.
    const Run run_of_case = run({.nick = "newbie"}, [&](LoginPolicy& policy) {
      policy.allow_unregistered = c.unregistered_allowed;
      if (c.common_password) {
        policy.common_password = testing::small_hash("common");
      }
    });
    if (!c.reason) {
      EXPECT_TRUE(run_of_case.accepted.has_value());
      continue;
    }
    expect_refused(run_of_case, *c.reason, c.code, c.frames);
  }
}

// The access rules are read in the pool job that reads the account; the verdict that
// reaches the flow is the one the rules give the login's address, for an unregistered
// nick and for an account (whose friend mark is a job of its own), and unreadable rules
// deny with their line written once.
TEST_F(LoginAdmissionTest, AccessRulesJudgeTheLoginAddress) {
  // The expected flags are compared as a whole, so a flag that is set without cause fails a case
  // just as a missing one does.
  struct Case {
    const char* name;
    std::vector<const char*> rules;
    std::string nick;
    std::string peer;
    AccessRuleMatches access;
    std::size_t unavailable_lines;
  };
  const std::vector<Case> cases = {
      {"no rules", {}, "newbie", "198.51.100.7", {}, 0},
      {"deny-always on the address",
       {"('198.51.100.7', 'ipv4', 'deny-always', 1)"},
       "newbie",
       "198.51.100.7",
       {.deny_always = true},
       0},
      {"another address",
       {"('198.51.100.8', 'ipv4', 'deny-always', 1)"},
       "newbie",
       "198.51.100.7",
       {},
       0},
      {"disabled rule", {"('198.51.100.7', 'ipv4', 'deny-always', 0)"}, "newbie", "198.51.100.7", {}, 0},
      {"several flags for an account",
       {"('198.51.100.0/24', 'cidr', 'deny-bad-auth', 1)",
        "('198.51.100.7', 'ipv4', 'clear-consent', 1)"},
       "modder",
       "198.51.100.7",
       {.deny_bad_auth = true, .clear_consent = true},
       0},
      {"unreadable rules",
       {"('10.9.9.9', 'ipv4', 'deny', 1)"},
       "newbie",
       "203.0.113.1",
       {.deny_always = true},
       1},
  };
  runtime.access_rules = stored_login_access_rules(runtime.login_authority, db.database(), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM access_control_rules");
    for (const char* values : c.rules) {
      db.exec(std::string("INSERT INTO access_control_rules (value, kind, action, enabled) VALUES ") +
              values);
    }
    // The captured lines add up over the cases, so the count from before this login is subtracted.
    const std::size_t lines_before = capture.with_event("KESTRUM_ACCESS_RULES_UNAVAILABLE").size();
    testing::TestLoginRequest login = testing::make_test_login(io, {.nick = c.nick, .peer = c.peer});
    LoginFlow flow(runtime, std::move(login.request));
    const AdmissionResult result = testing::run_coro(io, [&] { return admit_login(runtime, flow); });
    // Admission lets even a deny-always login through and merely records the flags; refusing it is
    // left to the decision, which is not run here.
    EXPECT_EQ(result.kind, AdmissionKind::Admitted);
    EXPECT_EQ(flow.access, c.access);
    EXPECT_EQ(capture.with_event("KESTRUM_ACCESS_RULES_UNAVAILABLE").size() - lines_before,
              c.unavailable_lines);
    flow.trace.disarm();
  }
}

} // namespace
} // namespace kestrum
