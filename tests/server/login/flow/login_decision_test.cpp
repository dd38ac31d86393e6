/*
 * Checks how a login check outcome becomes a decision and what acting on that decision does to the
 * session. The first test compares the pure mapping; the others, apart from the last, go through
 * the fixture's act(), which builds a flow around a test login, reserves its nickname, runs
 * act_on_login_decision to its end and gathers the results. Refused logins are then judged by the
 * frames and reason the client would read, the completion, the trace reason and the address
 * window. Runtime, registry and window are shared by the cases of one test, so a case must release
 * its name and count only its own additions.
 */
#include "login/flow/login_decision.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "links/link_runtime.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/login/login_reply_types.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "texts/protocol_text.hpp"
#include "texts/session_texts.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using testing::kLoginError;
using D = LoginDecision;
using R = LoginRefusal;

// Type of the frame that CooldownRedirect expects ahead of the refusal text.
constexpr std::uint16_t kRedirect = 821;
// Expected for a wrong password and also for restricted access, so the client reads the same words
// in both cases. It is also the fallback for two texts in UnencodableTextsFallBack.
const char* const kGeneric = "Invalid user name or password";

// Builds the same record for the same level on each call, so a test can pass one copy in and
// compare the result with a second.
RegisteredUserRecord account(UserLevel level) {
  RegisteredUserRecord record;
  record.id[0] = 7;
  record.username = "alice";
  record.level = level;
  return record;
}

// Sets the friend flag and a credential kind besides the account, because the mapping test expects
// these three values to reach the decision unchanged.
LoginCheckOutcome registered_outcome() {
  LoginCheckOutcome::RegisteredAccepted accepted;
  accepted.account = account(UserLevel::Admin);
  accepted.friend_account = true;
  accepted.credential = LoginCredentialKind::Tarnid;
  return LoginCheckOutcome{std::move(accepted)};
}

// Stands in for the linked servers. The test sets the candidates, and the counter tells whether
// the code under test asked at all, which the reply alone cannot show.
class FakeRedirectSource final : public RedirectCandidateSource {
public:
  std::vector<RedirectCandidate> candidates;
  int asked = 0;
  boost::asio::awaitable<std::vector<RedirectCandidate>> redirect_candidates() override {
    ++asked;
    // Returns a copy, so the list stays in place for a further call.
    co_return candidates;
  }
};

// Replaces protocol texts for one test (process-wide), and puts the built-ins back.
class TextOverrides {
public:
  // Fills the table completely before installing it. The override lasts as long as this object, so
  // it has to be a named local that lives until the last act() of the test.
  explicit TextOverrides(const std::vector<std::pair<ProtocolTextKey, std::string>>& texts) {
    auto table = std::make_shared<ProtocolTextOverrides>();
    for (const auto& [key, text] : texts) {
      table->set(key, text);
    }
    install_protocol_text_overrides(table);
  }
  ~TextOverrides() { install_protocol_text_overrides(nullptr); }
  // A copy would put the built-in texts back when it is destroyed, while the first object still
  // counts on its overrides.
  TextOverrides(const TextOverrides&) = delete;
  TextOverrides& operator=(const TextOverrides&) = delete;
};

// GoogleTest builds a new fixture for each test, so settings stored by one test do not reach
// another. Within a test they stay until the next store, which is why table tests set what they
// vary in each pass.
class LoginDecisionTest : public ::testing::Test {
protected:
  LoginDecisionTest() {
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    runtime.registry = std::make_shared<SessionRegistry>();
    auto services = SessionServices::assemble(runtime.registry, "hub.example", 2048, 2048,
                                              protocol_session_texts(ProtocolLanguage::English));
    // ASSERT macros return from the enclosing function and do not compile in a constructor, so
    // this has to be an EXPECT.
    EXPECT_TRUE(services.has_value());
    runtime.services = std::make_shared<const SessionServices>(std::move(*services));
    runtime.connection_limits.store({3, 0, true});
    window.install(runtime);
  }

  // What act() saw of one decision. An accepted login leaves read at its default, since no reply
  // is fetched for it; a refused one leaves accepted empty.
  struct Acted {
    std::optional<AcceptedLoginDecision> accepted;
    std::optional<EventCompletion> completion;
    std::optional<LoginAbortReason> reason;
    bool armed = true;
    testing::ReadOutcome read;
    std::size_t recorded = 0;
    // Whether the nickname was still reserved when the decision had been acted on.
    bool still_reserved = false;
  };

  // Runs one decision through a complete flow. The default fields give an ordinary login; tests
  // override the nickname or the encoding. The order matters: reserve, act, sample the flow,
  // destroy it, then read the client's side.
  Acted act(D decision, testing::LoginFields fields = {}) {
    // Earlier cases of the same test may have filled the window already, so only the growth during
    // this call is reported.
    const std::size_t recorded_before = window.size();
    // The request moves into the flow below while the receiver stays here, so the reply can still
    // be read after the flow has gone.
    testing::TestLoginRequest login = testing::make_test_login(io, fields);
    Acted out;
    {
      // The inner block ends the flow's life before the reply is read.
      LoginFlow flow(runtime, std::move(login.request));
      flow.nick = fields.nick;
      flow.client = fields.client;
      // Reads the session id through the flow because login.request has been moved from. The
      // reservation fails if an earlier case still holds the nickname, so this also guards the
      // cases against each other.
      auto reserved = runtime.registry->reserve(fields.nick, flow.request->session_id, 0);
      EXPECT_TRUE(reserved.has_value());
      flow.reservation = NicknameReservation(runtime.registry, *reserved);
      out.accepted = testing::run_coro(
          io, [&] { return act_on_login_decision(runtime, flow, std::move(decision)); });
      // Sampled while the flow and its reservation still exist. After the block their destruction
      // could free the name, and a false here would no longer prove that acting on the decision
      // released it.
      out.still_reserved = runtime.registry->is_name_taken(fields.nick);
      out.completion = flow.completion;
      out.reason = flow.trace.reason();
      // Has to be read before the disarm below, which would otherwise decide the value.
      out.armed = flow.trace.armed();
      flow.trace.disarm();
    }
    // An accepted login has not been answered at this point, so there is no reply to wait for.
    if (!out.accepted) {
      out.read = testing::read_outcome(io, *login.receiver);
    }
    out.recorded = window.size() - recorded_before;
    return out;
  }

  // Members are destroyed in reverse order, so the io_context outlives the runtime and the runtime
  // outlives the window installed into it. Keep this order when adding members.
  boost::asio::io_context io;
  SessionRuntime runtime;
  testing::AddressWindow window;
  const testing::LineCapture capture;
};

TEST_F(LoginDecisionTest, CheckOutcomesMapOntoDecisions) {
  using C = LoginCheckOutcome;
  BanRecord ban;
  // Gives the ban some content, so the comparison shows that the record is carried over and not
  // replaced by an empty one.
  ban.reason = "spam";
  struct Case {
    const char* name;
    C outcome;
    // Empty when the outcome leads to no decision, as for a failed check.
    std::optional<D> decision;
  };
  // The mapping is not one to one. InvalidCredentials splits by its reason into AccountDisabled
  // and WrongPassword, and a deferred record is reported as an account that was not found.
  // Comparing whole optionals checks both the kind of decision and its contents.
  const std::vector<Case> cases = {
      {"registered", registered_outcome(),
       D{D::RegisteredAccepted{account(UserLevel::Admin), true, LoginCredentialKind::Tarnid}}},
      {"unregistered", C{C::UnregisteredAccepted{}}, D{D::UnregisteredAccepted{}}},
      {"not allowed", C{C::UnregisteredNotAllowed{}}, D{D::UnregisteredNotAllowed{}}},
      {"deferred", C{C::DeferredRecord{}}, D{D::Rejected{R::AccountNotFound}}},
      {"address limit", C{C::AddressLimitReached{}}, D{D::ConnectionLimit{}}},
      {"new-login rate", C{C::NewLoginRateReached{}}, D{D::NewLoginRateReached{}}},
      {"refused address window", C{C::AddressInCooldown{}}, D{D::ReconnectCooldown{}}},
      {"common password", C{C::WrongCommonPassword{}}, D{D::CommonPassword{}}},
      {"access", C{C::AccessDenied{}}, D{D::AccessRestricted{}}},
      {"disabled", C{C::InvalidCredentials{InvalidCredentialsReason::AccountDisabled}},
       D{D::Rejected{R::AccountDisabled}}},
      {"wrong password", C{C::InvalidCredentials{InvalidCredentialsReason::WrongPassword}},
       D{D::Rejected{R::WrongPassword}}},
      {"banned", C{C::Banned{ban, "192.0.2.1"}}, D{D::Banned{ban, "192.0.2.1"}}},
      {"failed", C{C::Failed{AccountStoreError{}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_decision_from_check(c.outcome), c.decision);
  }
}

// Every refusing decision: its trace reason, its reply, its end code, and whether the
// address went into the per-minute window.
TEST_F(LoginDecisionTest, RefusalTable) {
  BanRecord ban;
  ban.reason = "spam";
  // The masks are filled in although the reply to the client is expected to show only the reason.
  ban.user_mask = "alice";
  ban.address_mask = "*";
  struct Case {
    const char* name;
    D decision;
    LoginAbortReason reason;
    // Empty where the client gets the refusal reason without any text.
    std::vector<DecodedFrame> frames;
    // Used twice: as the argument of login_end_completion and, cast to LoginRefusal, as the reason
    // the client reads. Several decisions share a code, for example 3 for both a common and a
    // wrong password, so only the trace reason tells them apart.
    std::uint8_t code;
    bool recorded;
  };
  // No session is committed in this test, only reserved, which is why the text for a full server
  // counts 0 users. Among the Rejected rows, the wrong password is the only one that puts the
  // address into the window.
  const std::vector<Case> cases = {
      {"banned",
       D{D::Banned{ban, "198.51.100.7"}},
       LoginAbortReason::Banned,
       {{kLoginError, "You are banned: spam"}},
       0,
       false},
      {"blocked",
       D{D::ClientBlocked{{"go away", "Client software is blocked."}}},
       LoginAbortReason::Client,
       {{kLoginError, "go away"}},
       0,
       true},
      {"address limit",
       D{D::ConnectionLimit{}},
       LoginAbortReason::ConnectionLimit,
       {{kLoginError, "Too many users from the same IP"}},
       0,
       true},
      {"full",
       D{D::NewLoginRateReached{}},
       LoginAbortReason::ServerFull,
       {{kLoginError, "This server is full (0 users)"}},
       0,
       true},
      {"cooldown",
       D{D::ReconnectCooldown{}},
       LoginAbortReason::ReconnectCooldown,
       {{kLoginError, "reconnecting too fast"}},
       0,
       true},
      {"common password",
       D{D::CommonPassword{}},
       LoginAbortReason::CommonPassword,
       {{kLoginError, "That password cannot be used to log in to this server."}},
       3,
       true},
      {"invalid client",
       D{D::InvalidClient{}},
       LoginAbortReason::Client,
       {{kLoginError, "Invalid client software."}},
       0,
       true},
      {"unreadable client: told as invalid, traced as an invalid name",
       D{D::InvalidClient{.unreadable = true}},
       LoginAbortReason::InvalidUsername,
       {{kLoginError, "Invalid client software."}},
       0,
       true},
      {"access",
       D{D::AccessRestricted{}},
       LoginAbortReason::AccessRestricted,
       {{kLoginError, kGeneric}},
       0,
       true},
      // The name is the client's to correct: its address starts no cooldown.
      {"unusable name",
       D{D::UnusableName{"bad nick"}},
       LoginAbortReason::InvalidUsername,
       {{kLoginError, "Invalid user name: bad nick"}},
       0,
       false},
      {"invalid nick",
       D{D::Rejected{R::InvalidLogin}},
       LoginAbortReason::InvalidUsername,
       {},
       0,
       false},
      {"other", D{D::Rejected{R::AccountNotFound}}, LoginAbortReason::Other, {}, 1, false},
      {"disabled",
       D{D::Rejected{R::AccountDisabled}},
       LoginAbortReason::AccountDisabled,
       {},
       2,
       false},
      {"wrong password",
       D{D::Rejected{R::WrongPassword}},
       LoginAbortReason::WrongPassword,
       {{kLoginError, kGeneric}},
       3,
       true},
      {"duplicate",
       D{D::Rejected{R::DuplicateUsername}},
       LoginAbortReason::Duplicate,
       {},
       4,
       false},
      {"storage",
       D{D::Rejected{R::Infrastructure}},
       LoginAbortReason::AccountStorageFailed,
       {},
       5,
       false},
      {"invalid nick 6",
       D{D::Rejected{R::Encoding}},
       LoginAbortReason::InvalidUsername,
       {},
       6,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Acted acted = act(c.decision);
    EXPECT_FALSE(acted.accepted.has_value());
    EXPECT_EQ(acted.completion, login_end_completion(c.code));
    EXPECT_EQ(acted.reason, c.reason);
    // Without an answer the reason and frames below would mean nothing, so the whole test stops
    // here, including the remaining cases.
    ASSERT_TRUE(acted.read.answered);
    EXPECT_EQ(acted.read.reason, static_cast<LoginRefusal>(c.code));
    EXPECT_EQ(acted.read.frames, c.frames);
    // Checks the exact growth, so an address recorded twice for one refusal fails as well.
    EXPECT_EQ(acted.recorded, c.recorded ? 1U : 0U);
    // A client that tries again at once must not find its refused attempt holding the name.
    EXPECT_FALSE(acted.still_reserved);
  }
}

// A text that the session's code page cannot hold falls back as each decision says.
TEST_F(LoginDecisionTest, UnencodableTextsFallBack) {
  // One character of four UTF-8 bytes, which a session opened with utf8 = false cannot represent.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // An override must keep the text's placeholders, or the built-in text is used.
  const TextOverrides overrides({{ProtocolTextKey::TOO_MANY_SAME_IP, emoji},
                                 {ProtocolTextKey::NEW_LOGIN_RATE_LIMIT, emoji + "{local_users}"},
                                 {ProtocolTextKey::RECONNECT, emoji},
                                 {ProtocolTextKey::INVALID_LOGIN_PASSWORD, emoji},
                                 {ProtocolTextKey::INVALID_SOFTWARE, emoji},
                                 {ProtocolTextKey::BANNED_LOGIN, emoji + "{reason}"},
                                 {ProtocolTextKey::LOGIN_ACCESS_DENIED, emoji}});
  // Hub mode without remote users makes the operators-only refusal reachable for the last case.
  // Redirects are switched on so that the cooldown case could send one if its refusal text did not
  // fail first.
  runtime.login_link_settings.store(
      {.hub_mode = true, .accept_remote_users = false, .redirect_enabled = true});
  auto source = std::make_shared<FakeRedirectSource>();
  // A candidate with plenty of room, so a missing redirect cannot be put down to a full server.
  source->candidates = {RedirectCandidate{"10.0.0.2", 8888, 0, 100, true, false}};
  runtime.redirect_source->hook = source;
  runtime.redirect_random = [] { return std::optional<std::uint64_t>(0); };
  struct Case {
    const char* name;
    D decision;
    std::vector<DecodedFrame> frames;
    std::uint8_t code;
  };
  // Three kinds of fallback. Some decisions drop the text and keep their code, as the address
  // limit does with 0. The common password and the invalid client switch to the generic text and
  // keep 3 and 0. The ban and the operators-only refusal lose the text and end with 5, where the
  // same refusals with an encodable text end with 0.
  const std::vector<Case> cases = {
      {"address limit", D{D::ConnectionLimit{}}, {}, 0},
      {"full", D{D::NewLoginRateReached{}}, {}, 0},
      {"cooldown, no redirect either", D{D::ReconnectCooldown{}}, {}, 0},
      {"common password", D{D::CommonPassword{}}, {{kLoginError, kGeneric}}, 3},
      {"invalid client", D{D::InvalidClient{}}, {{kLoginError, kGeneric}}, 0},
      {"blocked", D{D::ClientBlocked{{emoji, "x"}}}, {}, 0},
      {"banned", D{D::Banned{BanRecord{}, "198.51.100.7"}}, {}, 5},
      {"operators only", D{D::UnregisteredAccepted{}}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override texts matter only together with this setting, which takes UTF-8 away from the
    // session.
    const Acted acted = act(c.decision, {.utf8 = false});
    EXPECT_EQ(acted.completion, login_end_completion(c.code));
    EXPECT_EQ(acted.read.reason, static_cast<LoginRefusal>(c.code));
    EXPECT_EQ(acted.read.frames, c.frames);
  }
  // When the cooldown text cannot be encoded, the refusal is settled before any candidates are
  // requested.
  EXPECT_EQ(source->asked, 0);
}

// Operators only (hub mode on, remote users not accepted) admits Moderator and above;
// accepting remote users lets everyone in.
TEST_F(LoginDecisionTest, OperatorsOnlyGate) {
  struct Case {
    bool hub;
    bool accept_remote;
    std::optional<UserLevel> level; // none: unregistered
    bool accepted;
  };
  // The gate closes only for hub on and remote off. The last two rows have remote off as well, yet
  // pass because hub mode is off. An unregistered login has no level and is treated as below
  // Moderator.
  const std::vector<Case> cases = {
      {true, false, UserLevel::Moderator, true}, {true, false, UserLevel::User, false},
      {true, false, UserLevel::Leech, false},    {true, false, std::nullopt, false},
      {true, true, UserLevel::User, true},       {true, true, std::nullopt, true},
      {false, false, UserLevel::User, true},     {false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hub << c.accept_remote << c.level.has_value());
    runtime.login_link_settings.store({.hub_mode = c.hub, .accept_remote_users = c.accept_remote});
    const D decision =
        c.level
            ? D{D::RegisteredAccepted{account(*c.level), false, LoginCredentialKind::CurrentHash}}
            : D{D::UnregisteredAccepted{}};
    const Acted acted = act(decision);
    EXPECT_EQ(acted.accepted.has_value(), c.accepted);
    // An accepted login must keep its name reserved for the steps that follow, while a refused one
    // must have given it up already.
    EXPECT_EQ(acted.still_reserved, c.accepted);
    if (c.accepted) {
      // An accepted unregistered login is recognised by its missing account.
      EXPECT_EQ(acted.accepted->account.has_value(), c.level.has_value());
      // Acceptance does not end the flow, so neither a completion nor an abort reason may be set
      // yet.
      EXPECT_FALSE(acted.completion.has_value());
      EXPECT_FALSE(acted.reason.has_value());
      continue;
    }
    // The refusal is about rank, so it is traced as Level with code 0, although the credentials
    // were accepted.
    EXPECT_EQ(acted.reason, LoginAbortReason::Level);
    EXPECT_EQ(acted.completion, login_end_completion(0));
    EXPECT_EQ(acted.read.frames, (std::vector<DecodedFrame>{{kLoginError, "Permission denied"}}));
  }
}

TEST_F(LoginDecisionTest, AcceptedRegisteredCarriesAccountAndClaim) {
  struct Case {
    LoginCredentialKind credential;
    // Empty for CurrentHash; the other two kinds tested produce a claim that names the credential
    // used.
    std::optional<LoginClaim> claim;
  };
  for (const Case& c : {Case{LoginCredentialKind::CurrentHash, std::nullopt},
                        Case{LoginCredentialKind::Tarnid, LoginClaim{LoginCredentialKind::Tarnid}},
                        Case{LoginCredentialKind::LegacyCredential,
                             LoginClaim{LoginCredentialKind::LegacyCredential}}}) {
    const Acted acted =
        act(D{D::RegisteredAccepted{account(UserLevel::Elite), true, c.credential}});
    // The lines below dereference the optional, so the test must stop here if the login was
    // refused.
    ASSERT_TRUE(acted.accepted.has_value());
    EXPECT_EQ(acted.accepted->account, account(UserLevel::Elite));
    EXPECT_TRUE(acted.accepted->friend_account);
    EXPECT_EQ(acted.accepted->claim, c.claim);
  }
}

// An unregistered login named like a reserved word (built-in list, or a guild pattern) is
// refused even though unregistered logins are allowed.
TEST_F(LoginDecisionTest, ReservedNamesRefuseUnregisteredLogins) {
  // Replaces the guild service with a single fixed prefix, so a refusal of guild_bob can be traced
  // to the pattern.
  class PatternGuild final : public GuildService {
  public:
    bool matches_name_pattern(std::string_view nick) const override {
      return nick.starts_with("guild_");
    }
  };
  runtime.guild = std::make_shared<PatternGuild>();
  struct Case {
    std::string nick;
    bool accepted;
  };
  // The last name matches neither source and shows that unregistered logins still get through with
  // the guild service installed.
  for (const Case& c : {Case{"NickServ", false}, Case{"ADMIN", false}, Case{"guild_bob", false},
                        Case{"alice", true}}) {
    SCOPED_TRACE(c.nick);
    // The decision already says accepted, so the refusal has to come from the name check made
    // while acting on it.
    const Acted acted = act(D{D::UnregisteredAccepted{}}, {.nick = c.nick});
    EXPECT_EQ(acted.accepted.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(acted.reason, LoginAbortReason::InvalidUsername);
      EXPECT_EQ(acted.read.frames,
                (std::vector<DecodedFrame>{{kLoginError, "Invalid user name: " + c.nick}}));
    }
  }
}

// The cooldown refusal sends the client on to a linked server with room, the redirect
// first; without room, without the switch or without a source, the refusal goes alone.
TEST_F(LoginDecisionTest, CooldownRedirect) {
  auto source = std::make_shared<FakeRedirectSource>();
  // Fixes the random draw, which makes the weighted choice repeatable.
  runtime.redirect_random = [] { return std::optional<std::uint64_t>(15); };
  struct Case {
    const char* name;
    bool enabled;
    bool installed;
    std::vector<RedirectCandidate> candidates;
    // The first two fields of the chosen candidate joined by a space, or empty when the refusal
    // goes alone.
    std::optional<std::string> redirect;
  };
  // The third and fourth fields are the places taken and the places in total. Having room means
  // more than ten free places: 90 of 100 leaves ten and gives no redirect, while 0 of 11 leaves
  // eleven and does. The two candidates of the weighted case are equally free, so only the draw
  // decides between them.
  const std::vector<Case> cases = {
      {"one server with room",
       true,
       true,
       {RedirectCandidate{"10.0.0.2", 8888, 50, 100, true, false}},
       "10.0.0.2 8888"},
      {"weighted: draw 15 lands on the second",
       true,
       true,
       {RedirectCandidate{"a.example", 1, 0, 11, true, false},
        RedirectCandidate{"b.example", 2, 0, 11, true, false}},
       "b.example 2"},
      {"ten free places",
       true,
       true,
       {RedirectCandidate{"10.0.0.2", 8888, 90, 100, true, false}},
       std::nullopt},
      {"switch off",
       false,
       true,
       {RedirectCandidate{"10.0.0.2", 8888, 0, 100, true, false}},
       std::nullopt},
      {"no source",
       true,
       false,
       {RedirectCandidate{"10.0.0.2", 8888, 0, 100, true, false}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.login_link_settings.store({.redirect_enabled = c.enabled});
    source->candidates = c.candidates;
    // The hook receives a weak pointer, so the local source has to stay alive through the loop. An
    // empty pointer plays the part of a runtime without a source.
    runtime.redirect_source->hook = c.installed ? std::weak_ptr<RedirectCandidateSource>(source)
                                                : std::weak_ptr<RedirectCandidateSource>();
    const Acted acted = act(D{D::ReconnectCooldown{}});
    // The frames are compared as an ordered list, so a redirect sent after the refusal would fail.
    std::vector<DecodedFrame> frames;
    if (c.redirect) {
      frames.push_back({kRedirect, *c.redirect});
    }
    frames.push_back({kLoginError, "reconnecting too fast"});
    EXPECT_EQ(acted.read.frames, frames);
    EXPECT_EQ(acted.completion, login_end_completion(0));
  }
}

// The ban notice goes to the operators of the ban's category: a ban the server set itself
// ("server:" in any case) to those who keep category 128 on, any other ban to those who
// keep category 32 on. It follows the refusal.
TEST_F(LoginDecisionTest, BanNoticeGoesToTheSettersCategory) {
  // Takes the place of the fixture's registry, so that the two operators committed below are in
  // the same registry that act() uses for the login.
  RegistryHarness harness;
  runtime.registry = harness.registry;
  std::vector<BudgetedReceiver> outboxes;
  // A set bit in the mode mask turns a category off. The operator with 32 therefore misses notices
  // of category 32 but still gets 128, and the other one the reverse.
  for (const auto& [name, mode] : {std::pair<std::string, std::uint64_t>{"op_no32", 32},
                                   std::pair<std::string, std::uint64_t>{"op_no128", 128}}) {
    const SessionHandle handle =
        harness.reg().reserve(nick_key(name), test_session_id(harness.next_id++), 0).value();
    // The sender goes into the commit request and the receiver is kept here. Outbox 0 thus belongs
    // to op_no32 and outbox 1 to op_no128, the order that the checks below rely on.
    auto [sender, receiver] = make_session_outbox(io.get_executor(), 65536);
    CommitRequest request = harness.commit_request(
        handle, {.name = name, .level = UserLevel::Moderator, .mode_mask = mode});
    request.outbox = std::move(sender);
    ASSERT_TRUE(harness.reg().commit(std::move(request)).has_value());
    outboxes.push_back(std::move(receiver));
  }
  // Empties the outbox on each call, so the next case sees only its own notices. It must therefore
  // run for both operators in every pass, even where none is expected.
  const auto notices = [&](std::size_t index) {
    std::vector<std::string> texts;
    while (std::optional<OutboxMessage> message = outboxes[index].try_recv()) {
      for (const DecodedFrame& frame : testing::decode_frames(message->frames)) {
        EXPECT_EQ(frame.type, 404);
        texts.push_back(frame.payload);
      }
    }
    return texts;
  };
  // The login's name and address come first, then the two masks of the ban, then its reason. The
  // setter is not part of the text, so one string serves all cases.
  const std::string text = "Connection from alice!198.51.100.7: alice!* is banned: spam";
  struct Case {
    std::string setter;
    bool to_no32;
    bool to_no128;
  };
  // The colon belongs to the prefix: SERVER:flood counts as set by the server and reaches op_no32,
  // while plain server is treated like any other setter and reaches op_no128.
  for (const Case& c : {Case{"admin", false, true}, Case{"SERVER:flood", true, false},
                        Case{"server", false, true}}) {
    SCOPED_TRACE(c.setter);
    BanRecord ban;
    ban.user_mask = "alice";
    ban.address_mask = "*";
    ban.admin = c.setter;
    ban.reason = "spam";
    const Acted acted = act(D{D::Banned{ban, "198.51.100.7"}});
    // The client reads the same refusal whoever set the ban.
    EXPECT_EQ(acted.read.frames,
              (std::vector<DecodedFrame>{{kLoginError, "You are banned: spam"}}));
    EXPECT_EQ(notices(0), c.to_no32 ? std::vector<std::string>{text} : std::vector<std::string>{});
    EXPECT_EQ(notices(1), c.to_no128 ? std::vector<std::string>{text} : std::vector<std::string>{});
  }
}

// A login refused because only registered users may log in is recorded by its notices
// and by the trace, as a server's restriction.
TEST_F(LoginDecisionTest, UnregisteredNotAllowedKeepsTheTraceArmed) {
  // Ends with the same code 1 as Rejected with AccountNotFound, but that one is traced as Other,
  // sends no text and leaves the window alone.
  const Acted acted = act(D{D::UnregisteredNotAllowed{}});
  EXPECT_TRUE(acted.armed);
  EXPECT_EQ(acted.reason, LoginAbortReason::AccessRestricted);
  EXPECT_EQ(acted.completion, login_end_completion(1));
  EXPECT_EQ(acted.read.reason, LoginRefusal::AccountNotFound);
  EXPECT_EQ(acted.read.frames, (std::vector<DecodedFrame>{
                                   {kLoginError, "Only registered users are allowed to login"}}));
  EXPECT_EQ(acted.recorded, 1U);
}

// If the refusal can no longer be delivered, the completion must report that failure and not the
// code belonging to the decision.
TEST_F(LoginDecisionTest, SessionGoneEndsWithRuntimeFailure) {
  // Covers decisions with and without a text. DuplicateUsername sends only its reason, and even
  // that has to count as undelivered.
  for (const D& decision : {D{D::ConnectionLimit{}}, D{D::Rejected{R::DuplicateUsername}},
                            D{D::Banned{}}, D{D::AccessRestricted{}}}) {
    // The flow is built by hand because act() would go on to read a reply from the receiver, which
    // is missing here.
    testing::TestLoginRequest login = testing::make_test_login(io, {});
    // Drops the receiving end before the flow acts, as if the session had gone while its login was
    // being checked.
    login.receiver.reset();
    LoginFlow flow(runtime, std::move(login.request));
    flow.trace.disarm();
    const auto accepted =
        testing::run_coro(io, [&] { return act_on_login_decision(runtime, flow, decision); });
    EXPECT_FALSE(accepted.has_value());
    EXPECT_EQ(flow.completion, EventCompletion::RuntimeFailure);
  }
}

} // namespace
} // namespace kestrum
