// Login activation: an accepted login becomes a registered session and gets its
// greeting; the commit's own limit checks, a session that went away and a failing stage
// leave nothing registered behind.

#include "login/flow/login_activation.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "channels/registry/channel_registry.hpp"
#include "extension/xkp_session_flags.hpp"
#include "links/session_hooks.hpp"
#include "login/after_login/motd_greeting.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/login/login_reply_types.hpp"
#include "server/login/login_runtime_fixture.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_session.hpp"
#include "texts/session_texts.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using testing::kLoginError;

constexpr std::uint16_t kLoginAck = 3;
constexpr std::uint16_t kMotdLine = 621;

// A channel registry whose per-session index cannot be changed.
class RefusingChannelRegistry final : public ChannelRegistry {
public:
  std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle&) override {
    return ChannelDeparture{};
  }
  ChannelDeliveryCounts deliver_channel_notification_batch(ChannelNotificationBatch) override {
    return {};
  }
  bool activate_session_index(const SessionHandle&) override { return false; }
};

class LoginActivationTest : public LoginRuntimeTest {
protected:
  struct Run {
    EventCompletion completion = EventCompletion::RuntimeFailure;
    std::optional<LoginAbortReason> reason;
    bool armed = true;
    testing::ReadOutcome read;
    std::vector<DecodedFrame> greeting;
    std::optional<SessionIdentity> identity;
    std::shared_ptr<ShareSession> share;
  };

  // A flow as admission leaves it for `fields`, reserved in the registry; `adjust`
  // changes it before activation. The session's end of the outcome queue is read after
  // the flow has ended, or dropped first when `session_gone`.
  template <class Adjust>
  Run activate(testing::LoginFields fields, AcceptedLoginDecision decision, Adjust adjust,
               bool session_gone = false) {
    testing::TestLoginRequest login = testing::make_test_login(io, fields);
    ++logins; // every login its own session
    login.request->session_id.bytes[13] = static_cast<std::uint8_t>(logins >> 8);
    login.request->session_id.bytes[14] = static_cast<std::uint8_t>(logins);
    login.request->settings.motd = "first line\r\nsecond line";
    Run out;
    {
      LoginFlow flow(runtime, std::move(login.request));
      flow.nick = fields.nick;
      flow.client = fields.client;
      if (decision.account) {
        flow.level = decision.account->level;
      }
      flow.friend_account = decision.friend_account;
      auto reserved = harness.reg().reserve(nick_key(fields.nick), flow.request->session_id, 0);
      EXPECT_TRUE(reserved.has_value());
      flow.reservation = NicknameReservation(harness.registry, *reserved);
      adjust(flow);
      if (session_gone) {
        login.receiver.reset();
      }
      out.completion =
          testing::run_coro(io, [&] { return activate_login(runtime, flow, decision); });
      out.reason = flow.trace.reason();
      out.armed = flow.trace.armed();
      flow.trace.disarm();
    }
    if (login.receiver) {
      std::optional<LoginOutcome> outcome =
          testing::run_coro(io, [&] { return login.receiver->recv(); });
      if (outcome) {
        out.read.answered = true;
        if (auto* accepted = std::get_if<AcceptedLoginOutcome>(&*outcome)) {
          out.read.accepted = true;
          out.greeting = testing::split_frames(accepted->greeting);
          out.identity = accepted->identity;
          out.share = accepted->share_session;
          EXPECT_TRUE(accepted->guard.armed());
          accepted_guards.push_back(std::move(accepted->guard));
          activity_guards.push_back(std::move(accepted->share_activity));
        } else {
          const auto& refused = std::get<RefusedLoginOutcome>(*outcome);
          out.read.reason = refused.reason;
          out.read.frames = testing::split_frames(refused.reply);
        }
      }
    }
    return out;
  }
  Run activate(testing::LoginFields fields, AcceptedLoginDecision decision = {}) {
    return activate(std::move(fields), std::move(decision), [](LoginFlow&) {});
  }

  std::vector<SessionCleanupGuard> accepted_guards;
  std::vector<ShareActivityGuard> activity_guards;
  std::uint16_t logins = 0;
};

TEST_F(LoginActivationTest, AnAcceptedLoginIsRegisteredAndGreeted) {
  const Run run = activate({.nick = "newbie", .link_speed = 7});
  EXPECT_EQ(run.completion, EventCompletion::LoginCompleted);
  EXPECT_FALSE(run.armed) << "an installed login records no rejection";
  ASSERT_TRUE(run.read.accepted);
  ASSERT_EQ(run.greeting.size(), 5U);
  EXPECT_EQ(run.greeting[0], (DecodedFrame{kLoginAck, "anon@hub.example"}));
  EXPECT_EQ(run.greeting[1].type, kMotdLine);
  EXPECT_EQ(run.greeting[2], (DecodedFrame{kMotdLine, "server: hub.example"}));
  EXPECT_EQ(run.greeting[3], (DecodedFrame{kMotdLine, "first line"}));
  EXPECT_EQ(run.greeting[4], (DecodedFrame{kMotdLine, "second line"}));

  const auto snapshot = harness.reg().snapshot_by_session(accepted_guards.at(0).handle());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->identity.name, "newbie");
  EXPECT_EQ(snapshot->identity.level, UserLevel::User);
  EXPECT_EQ(snapshot->identity.data_port, 6699);
  EXPECT_EQ(snapshot->identity.link_speed, 7);
  EXPECT_EQ(snapshot->identity.ipv4_address, (Ipv4Octets{198, 51, 100, 7}));
  ASSERT_TRUE(run.identity.has_value());
  EXPECT_EQ(run.identity->name, "newbie");

  const auto endpoint = capture.with_event("KESTRUM_LOGIN_ENDPOINT");
  ASSERT_EQ(endpoint.size(), 1U);
  EXPECT_EQ(endpoint[0], "KESTRUM_LOGIN_ENDPOINT user=newbie ip=198.51.100.7 peer_port=51000 "
                         "local_port=8888 client=client 1.0 link_speed=7 data_port=6699");
  EXPECT_TRUE(capture.with_event("KESTRUM_LOGIN_ABORTED").empty());
}

// The welcome's first frames are built once per loop and kept: a later login after the
// server was renamed is greeted under the new names, and a session in the other encoding
// gets its own frames.
TEST_F(LoginActivationTest, TheWelcomeFollowsTheServersNamesAndTheSessionsEncoding) {
  const Run first = activate({.nick = "early"});
  ASSERT_GE(first.greeting.size(), 3U);
  EXPECT_EQ(first.greeting[0], (DecodedFrame{kLoginAck, "anon@hub.example"}));

  runtime.server_name = "renamed.example";
  runtime.server_display_name = "H\xc3\xbc" "b";
  const Run utf8 = activate({.nick = "later"});
  const Run cp932 = activate({.nick = "legacy", .utf8 = false});
  ASSERT_GE(utf8.greeting.size(), 3U);
  ASSERT_GE(cp932.greeting.size(), 3U);
  EXPECT_EQ(utf8.greeting[0], (DecodedFrame{kLoginAck, "anon@H\xc3\xbc" "b"}));
  EXPECT_EQ(utf8.greeting[2],
            (DecodedFrame{kMotdLine, "server: renamed.example [H\xc3\xbc" "b]"}));
  EXPECT_EQ(cp932.greeting[0], (DecodedFrame{kLoginAck, "anon@H?b"}));
  EXPECT_EQ(cp932.greeting[2], (DecodedFrame{kMotdLine, "server: renamed.example [H?b]"}));
}

// A share message gives its session an activity entry (the share path's settle mark), and
// the accepted login the record that ends it: thousands of sessions that shared and then
// left, as their close leaves (the registry first, then the activity), leave none behind.
TEST_F(LoginActivationTest, EverySessionThatSharedTakesItsShareActivityAlong) {
  constexpr std::size_t kSessions = 3000;
  for (std::size_t i = 0; i < kSessions; ++i) {
    const std::string address =
        "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    const Run run = activate({.nick = "sharer" + std::to_string(i), .peer = address});
    ASSERT_TRUE(run.read.accepted) << i;
    { const ShareSettleMark shared = share_settle_guard(runtime, accepted_guards.back().handle()); }
  }
  const auto entries = [this] {
    const std::lock_guard lock(runtime.share_activity->mutex);
    return runtime.share_activity->entries.size();
  };
  EXPECT_EQ(entries(), kSessions);

  // One session leaves while its last share message is still being handled: the mark's
  // release finds it gone and makes no entry again.
  {
    const ShareSettleMark late = share_settle_guard(runtime, accepted_guards.back().handle());
    accepted_guards.pop_back();
    activity_guards.pop_back();
  }
  EXPECT_EQ(entries(), kSessions - 1);

  accepted_guards.clear();
  activity_guards.clear();
  EXPECT_EQ(entries(), 0U);
}

// An account that switched the MOTD user mode off is greeted with the three welcome
// frames only; the mode bit stays on the session.
TEST_F(LoginActivationTest, TheMotdModeOffGreetsWithTheWelcomeFramesOnly) {
  db.add_account(9, "quiet");
  AcceptedLoginDecision decision;
  decision.account.emplace();
  decision.account->id = account_id_from_bytes(testing::test_id(9)).value();
  decision.account->username = "quiet";
  decision.account->level = UserLevel::User;
  decision.account->state_bits = protocol::kUserModeMotd;
  const Run run = activate({.nick = "quiet"}, decision, [](LoginFlow&) {});
  ASSERT_TRUE(run.read.accepted);
  ASSERT_EQ(run.greeting.size(), 3U);
  EXPECT_EQ(run.greeting[0], (DecodedFrame{kLoginAck, "anon@hub.example"}));
  EXPECT_EQ(run.greeting[2], (DecodedFrame{kMotdLine, "server: hub.example"}));
  ASSERT_TRUE(run.identity.has_value());
  EXPECT_NE(run.identity->mode_mask & protocol::kUserModeMotd, 0U);
}

// A session that negotiated the companion frames is registered with its capability mask
// and its own fingerprint cell, so relays read what it declares later; one that did not
// is registered without them.
TEST_F(LoginActivationTest, TheExtensionHashStateIsRegisteredWithTheSession) {
  auto cell = std::make_shared<XkpFingerprintCell>();
  const Run negotiated = activate({.nick = "hasher"}, {}, [&](LoginFlow& flow) {
    flow.request->xkp_hash_on = true;
    flow.request->xkp_capability_mask = 1;
    flow.request->xkp_fingerprint_cell = cell;
  });
  const Run plain = activate({.nick = "plain"}, {}, [](LoginFlow& flow) {
    flow.request->xkp_capability_mask = 1; // meaningless without the hash frames
  });
  ASSERT_TRUE(negotiated.read.accepted);
  ASSERT_TRUE(plain.read.accepted);
  ASSERT_EQ(accepted_guards.size(), 2U);

  const auto hasher = harness.reg().snapshot_by_session(accepted_guards[0].handle());
  ASSERT_TRUE(hasher.has_value());
  ASSERT_TRUE(hasher->xkp_hash_state.has_value());
  EXPECT_EQ(hasher->xkp_hash_state->capability_mask, 1U);
  EXPECT_EQ(hasher->xkp_hash_state->fingerprint, cell) << "the session's own cell, not a copy";
  const auto other = harness.reg().snapshot_by_session(accepted_guards[1].handle());
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->xkp_hash_state.has_value());
}

// The commit re-checks the limits under the registry lock: a login that passed
// admission is refused there, with its own text and code 0, and its reservation goes.
TEST_F(LoginActivationTest, TheCommitRefusesAtItsLimits) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    LoginAbortReason reason;
    std::string text;
  };
  const Case cases[] = {
      {"per-address limit",
       {1, 0, false},
       LoginAbortReason::ConnectionLimit,
       "Too many users from the same IP"},
      {"new-login rate",
       {0, 1, false},
       LoginAbortReason::ServerFull,
       "This server is full (1 users)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHarness fresh;
    harness.registry = fresh.registry;
    runtime.registry = fresh.registry;
    runtime.connection_limits.store(c.limits);
    // One earlier login from the same address, counted in the rate window.
    harness.login({.name = "first",
                   .limits = {std::nullopt, c.limits.max_new_logins_per_minute, kRateModeCounted}});
    const Run run = activate({.nick = "second"});
    EXPECT_EQ(run.completion, login_end_completion(0));
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.read.frames, (std::vector<DecodedFrame>{{kLoginError, c.text}}));
    EXPECT_FALSE(harness.reg().is_name_taken("second"));
    // The refusal passes the address to the per-minute window, with the cooldown switch.
    ASSERT_FALSE(window.recorded.empty());
    EXPECT_EQ(window.recorded.back(), std::make_pair(test_address("198.51.100.7"), false));
  }
}

// A session that went away before it could take its login ends with nothing
// registered; a failing per-session index ends the committed session again.
TEST_F(LoginActivationTest, AFailureAfterTheCommitLeavesNothingRegistered) {
  const Run gone = activate(
      {.nick = "ghost"}, {}, [](LoginFlow&) {}, true);
  EXPECT_EQ(gone.completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(gone.reason, LoginAbortReason::DisconnectedDuringLogin);
  EXPECT_FALSE(harness.reg().is_name_taken("ghost"));

  runtime.channel_registry = std::make_shared<RefusingChannelRegistry>();
  const Run refused = activate({.nick = "unlucky"});
  EXPECT_EQ(refused.completion, login_end_completion(5));
  EXPECT_EQ(refused.reason, LoginAbortReason::SessionRegistrationFailed);
  EXPECT_TRUE(refused.read.answered);
  EXPECT_FALSE(refused.read.accepted);
  EXPECT_FALSE(harness.reg().is_name_taken("unlucky"));
  EXPECT_EQ(capture.with_event("KESTRUM_LOGIN_ABORTED"),
            (std::vector<std::string>{"KESTRUM_LOGIN_ABORTED user=unlucky ip=198.51.100.7 "
                                      "stage=channel-membership reason=session_registration_failed "
                                      "cause=activate"}));
}

// With a share runtime the login opens the session's share; a share that cannot be opened
// ends the login while the writer is healthy, and is done without once it has failed.
class LoginActivationShareTest : public LoginActivationTest {
protected:
  LoginActivationShareTest() { runtime.shares = std::make_shared<const ShareServices>(shares.services()); }
  testing::ShareRuntimeFixture shares;
};

TEST_F(LoginActivationShareTest, TheLoginOpensTheSessionsShare) {
  const Run run = activate({.nick = "Sharer"});
  ASSERT_TRUE(run.read.accepted);
  ASSERT_NE(run.share, nullptr);
  const ShareSessionHandle* share = run.share->shares();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(*share->owner(), "sharer");
  EXPECT_EQ(share->session(), accepted_guards.at(0).handle());
  EXPECT_TRUE(check_share_submission(shares.runtime(), share->session()).has_value());
  EXPECT_TRUE(capture.with_event("KESTRUM_SHARE_SESSION_ACTIVATION_FAILED").empty());
}

TEST_F(LoginActivationShareTest, AShareThatCannotOpenEndsTheLoginUnlessTheWriterFailed) {
  shares.scripted().close();
  const Run refused = activate({.nick = "closed"});
  EXPECT_EQ(refused.completion, login_end_completion(5));
  EXPECT_FALSE(refused.read.accepted);
  EXPECT_FALSE(harness.reg().is_name_taken("closed"));
  EXPECT_EQ(capture.with_event("KESTRUM_SHARE_SESSION_ACTIVATION_FAILED"),
            (std::vector<std::string>{"KESTRUM_SHARE_SESSION_ACTIVATION_FAILED user=closed "
                                      "ip=198.51.100.7 error_id=share-writer-queue-closed"}));
  EXPECT_EQ(capture.with_event("KESTRUM_LOGIN_ABORTED").size(), 1U);

  shares.runtime().shared.health->mark_unhealthy(ShareStorageFailureClass::Io);
  const Run without = activate({.nick = "degraded"});
  EXPECT_EQ(without.completion, EventCompletion::LoginCompleted);
  ASSERT_TRUE(without.read.accepted);
  ASSERT_NE(without.share, nullptr);
  EXPECT_EQ(without.share->shares(), nullptr);
  EXPECT_EQ(capture.with_event("KESTRUM_SHARE_SESSION_ACTIVATION_FAILED").back(),
            "KESTRUM_SHARE_SESSION_ACTIVATION_FAILED user=degraded ip=198.51.100.7 "
            "error_id=share-writer-task-failed login=without-shares");
}

// A local address that the address mapping replaces is announced as the external
// address, and the greeting ends with the conversion line.
TEST_F(LoginActivationTest, AReplacedAddressIsAnnouncedAndNoted) {
  const Run run = activate({.nick = "lan", .peer = "192.168.1.20"}, {}, [](LoginFlow& flow) {
    flow.address_mapping = {Local2GlobalDecision::Kind::Replaced, test_address("192.168.1.20"),
                            test_address("203.0.113.9")};
  });
  ASSERT_TRUE(run.read.accepted);
  ASSERT_FALSE(run.greeting.empty());
  EXPECT_EQ(
      run.greeting.back(),
      (DecodedFrame{kMotdLine,
                    "local2global: Your IP Address converted from:192.168.1.20 to:203.0.113.9"}));
  ASSERT_TRUE(run.identity.has_value());
  EXPECT_EQ(run.identity->ipv4_address, (Ipv4Octets{203, 0, 113, 9}));
}

// A registered account's login is recorded unless the account is a Leech and Leech
// logins are not kept.
TEST_F(LoginActivationTest, TheLoginOfARegisteredAccountIsRecorded) {
  struct Case {
    const char* nick;
    UserLevel level;
    bool record_leech;
    bool recorded;
  };
  const Case cases[] = {
      {"member", UserLevel::User, false, true},
      {"leecher", UserLevel::Leech, false, false},
      {"keptleech", UserLevel::Leech, true, true},
  };
  unsigned char id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    db.add_account(id, c.nick);
    runtime.key_cells.cell<&OpenNapRuntimeSettings::leech_history_persistence>()->store(
        c.record_leech);
    AcceptedLoginDecision decision;
    decision.account.emplace();
    decision.account->id = account_id_from_bytes(testing::test_id(id)).value();
    decision.account->username = c.nick;
    decision.account->level = c.level;
    const Run run = activate({.nick = c.nick}, decision, [](LoginFlow&) {});
    EXPECT_EQ(run.completion, EventCompletion::LoginCompleted);
    const auto seen =
        query_int64(db.connection(), "SELECT last_seen FROM user_link_sync WHERE user_id = " +
                                         testing::blob_literal(testing::test_id(id)));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen != 1000, c.recorded) << "the account was stored as last seen at 1000";
    ++id;
  }
}

TEST(LoginActivationAddresses, AnnouncedAddressAndClientStatistics) {
  struct Case {
    const char* peer;
    std::optional<const char*> local;
    std::optional<Ipv4Octets> announced;
    bool counted;
  };
  const Case cases[] = {
      {"198.51.100.7", "192.0.2.1", Ipv4Octets{198, 51, 100, 7}, true},
      {"127.0.0.1", "127.0.0.1", Ipv4Octets{127, 0, 0, 1}, false},
      {"::ffff:198.51.100.7", "192.0.2.1", Ipv4Octets{198, 51, 100, 7}, true},
      {"::ffff:127.0.0.1", "127.0.0.1", Ipv4Octets{127, 0, 0, 1}, false},
      {"2001:db8::1", "192.0.2.1", std::nullopt, false},
      {"198.51.100.7", std::nullopt, Ipv4Octets{198, 51, 100, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const IpAddress peer = test_address(c.peer);
    std::optional<IpAddress> local;
    if (c.local) {
      local = test_address(*c.local);
    }
    EXPECT_EQ(ipv4_form(peer), c.announced);
    EXPECT_EQ(counts_client_version(peer, local), c.counted);
  }
}

} // namespace
} // namespace kestrum
