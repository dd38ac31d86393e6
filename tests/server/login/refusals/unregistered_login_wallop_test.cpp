/*
 * Checks the notice sent to operators when an unregistered login is refused, from its wording
 * through its delivery to the check that the feature is ready. The wording is pinned by calling
 * the builder directly; the delivery tests build their expected text with that same builder and
 * the runtime's own language and limit, so they test who gets it and in which bytes. Deliveries
 * run through the fixture's send, which drives the coroutine to its end on a local io_context. A
 * result without a value means no notice was made, while zero counts mean it was made but reached
 * nobody locally.
 */
#include "login/refusals/unregistered_login_wallop.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "links/link_runtime.hpp"
#include "protocol/frames/session_text.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

// The user name, client and server name are fixed here and repeated in the expected strings below,
// so a change to one of them must be made in both places. Only the address and the version vary;
// std::nullopt stands for a client that gave no version.
UnregisteredLoginAttempt attempt(std::string address, std::optional<std::string> version) {
  return UnregisteredLoginAttempt{"guest", "WinMX", std::move(version), "hub.example",
                                  test_address(address)};
}

TEST(UnregisteredLoginWallop, NoticeText) {
  struct Case {
    std::string name;
    UnregisteredLoginAttempt attempt;
    ProtocolLanguage language;
    std::size_t max_payload;
    // Holds no value where the builder must refuse to make a notice, so the comparison in the loop
    // covers both outcomes.
    std::optional<std::string> text;
  };
  // Shared by the first row and the two limit rows. Those take their limit from size(), so they
  // stay on the exact boundary when the wording changes: a limit of size() returns the full text,
  // and one byte less returns nothing rather than a shortened notice.
  const std::string english_v4 =
      "[hub.example] Unregistered login rejected: username=guest / IP=192.0.2.7 / client=WinMX "
      "3.31 / reason=Only registered users are allowed to login";
  // In the token row the client ends in "token=zz" and the version is "b password: pw". Both
  // values are replaced, yet the "b" between them survives, which shows that hiding the first does
  // not swallow the start of the second. In the cookie row the whole of "a b" goes, space
  // included, while the reason after it stays readable.
  const Case cases[] = {
      {"with the version", attempt("192.0.2.7", "3.31"), ProtocolLanguage::English, 2048, english_v4},
      {"without a version", attempt("192.0.2.7", std::nullopt), ProtocolLanguage::English, 2048,
       "[hub.example] Unregistered login rejected: username=guest / IP=192.0.2.7 / client=WinMX / "
       "reason=Only registered users are allowed to login"},
      {"IPv6", attempt("2001:db8::7", "3.31"), ProtocolLanguage::English, 2048,
       "[hub.example] Unregistered login rejected: username=guest / IP=2001:db8::7 / client=WinMX "
       "3.31 / reason=Only registered users are allowed to login"},
      {"Japanese", attempt("192.0.2.7", std::nullopt), ProtocolLanguage::Japanese, 2048,
       "[hub.example] 未登録ユーザーのログインを拒否しました: ユーザー名=guest / IP=192.0.2.7 / "
       "クライアント=WinMX / 理由=登録済みユーザーのみログインできます。"},
      // Secrets are shown as the operation log shows them, each value on its own.
      {"a token in the client text, a password in the version",
       UnregisteredLoginAttempt{"guest", "WinMX token=zz", "b password: pw", "hub.example",
                                test_address("192.0.2.7")},
       ProtocolLanguage::English, 2048,
       "[hub.example] Unregistered login rejected: username=guest / IP=192.0.2.7 / client=WinMX "
       "token=[REDACTED] b password: [REDACTED] / reason=Only registered users are allowed to login"},
      {"a header-like secret runs to the end of its value, not of the notice",
       UnregisteredLoginAttempt{"guest", "cookie=a b", std::nullopt, "hub.example",
                                test_address("192.0.2.7")},
       ProtocolLanguage::Japanese, 2048,
       "[hub.example] 未登録ユーザーのログインを拒否しました: ユーザー名=guest / IP=192.0.2.7 / "
       "クライアント=cookie=[REDACTED] / 理由=登録済みユーザーのみログインできます。"},
      {"exactly fits", attempt("192.0.2.7", "3.31"), ProtocolLanguage::English, english_v4.size(),
       english_v4},
      {"one byte short", attempt("192.0.2.7", "3.31"), ProtocolLanguage::English,
       english_v4.size() - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_unregistered_login_wallop(c.language, c.max_payload, c.attempt), c.text);
  }
}

// The limit applies to the longer of the two encodings, because one notice may go to sessions of
// both kinds.
TEST(UnregisteredLoginWallop, ANoticeMustFitBothCodePages) {
  // Three bytes per character in UTF-8, two in CP932: the UTF-8 frame is the longer one.
  UnregisteredLoginAttempt wide = attempt("192.0.2.7", std::nullopt);
  // These characters take one byte in either encoding, so they lengthen both forms equally and the
  // difference in size comes from the Japanese wording alone.
  wide.username = std::string(60, 'x');
  const std::string text = build_unregistered_login_wallop(ProtocolLanguage::Japanese, 2048, wide).value();
  const std::size_t cp932 = protocol::encode_session_text(false, text).size();
  // Without this gap the next check would prove nothing, since the limit would then be large
  // enough for the UTF-8 form as well.
  ASSERT_LT(cp932, text.size());
  // The limit is exactly the CP932 size, so that form fits and the UTF-8 form does not; the
  // builder must still refuse.
  EXPECT_EQ(build_unregistered_login_wallop(ProtocolLanguage::Japanese, cp932, wide), std::nullopt);
}

// Stands in for the link side. It keeps each notice with the payload limit passed along, so a test
// can compare both.
class RecordingWallopForwarder final : public UnregisteredWallopForwarder {
public:
  std::vector<std::pair<std::string, std::size_t>> forwarded;
  boost::asio::awaitable<std::uint64_t> forward_unregistered_login_wallop(std::string notice,
                                                                          std::size_t max_payload) override {
    forwarded.emplace_back(std::move(notice), max_payload);
    // An arbitrary result that must not leak into the local counts: the forwarding test expects
    // default counts even though this returns 3.
    co_return 3;
  }
};

// The runtime is set to Japanese so that the UTF-8 and CP932 forms of a notice differ in their
// bytes; with plain ASCII text a mix-up of the two would go unnoticed.
class UnregisteredLoginWallopDelivery : public ::testing::Test {
protected:
  UnregisteredLoginWallopDelivery() {
    testing::set_up_event_runtime(runtime, harness.registry,
                                  {.language = ProtocolLanguage::Japanese});
  }

  // The lambda captures sent by reference and moves from it, which works because run_coro hands
  // back the coroutine's result, so the coroutine is done before sent goes out of scope.
  std::optional<UnregisteredWallopCounts> send(UnregisteredLoginAttempt sent) {
    return testing::run_coro(io, [&] { return unregistered_login_wallop(runtime, std::move(sent)); });
  }

  boost::asio::io_context io;
  RegistryHarness harness;
  // Must stay below harness: members are initialised in the order of declaration, and this one is
  // built from it.
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
};

// Four logins separate the conditions: level, opt-out and code page. The last argument of login
// picks the encoding, true for UTF-8 and false for CP932.
TEST_F(UnregisteredLoginWallopDelivery, OperatorsWhoTakeWallopsGetItInTheirCodePage) {
  const SessionHandle moderator = logins.login({.name = "mod", .level = UserLevel::Moderator}, true);
  const SessionHandle elite = logins.login({.name = "elite", .level = UserLevel::Elite}, false);
  // Has the highest level used here, so only its mode mask can be what keeps the notice away.
  const SessionHandle opted_out =
      logins.login({.name = "deaf", .level = UserLevel::Admin, .mode_mask = 0x4000}, true);
  const SessionHandle user = logins.login({.name = "user"}, true);
  const UnregisteredLoginAttempt tried = attempt("192.0.2.7", std::nullopt);
  const std::string text =
      build_unregistered_login_wallop(runtime.language, runtime.max_payload, tried).value();
  // The first count is the operators reached, here moderator and elite. The opted-out admin and
  // the plain user appear in none of the counts, so being skipped is not a failure.
  EXPECT_EQ(send(tried), (UnregisteredWallopCounts{2, 0, 0}));
  // The nesting reads as one message made of one frame, of type 404.
  EXPECT_EQ(logins.messages(moderator), (Messages{{{404, text}}}));
  EXPECT_EQ(logins.messages(elite), (Messages{{{404, protocol::encode_session_text(false, text)}}}));
  EXPECT_TRUE(logins.messages(opted_out).empty());
  EXPECT_TRUE(logins.messages(user).empty());
}

TEST_F(UnregisteredLoginWallopDelivery, CountsAndNothingToSend) {
  // Nobody online: built, sent to nobody.
  EXPECT_EQ(send(attempt("192.0.2.7", std::nullopt)), (UnregisteredWallopCounts{}));
  // An operator whose outbox is full is counted and told to close.
  const SessionHandle full = logins.login({.name = "full", .level = UserLevel::Moderator}, true, 1);
  // Has the same level as the full one but the default outbox size, so the two differ only in
  // whether there is room.
  const SessionHandle fine = logins.login({.name = "fine", .level = UserLevel::Moderator}, true);
  // The outbox of the full login was created with room for 1 message, so this single filler uses
  // it up.
  OutboxMessage filler;
  filler.frames.push_back(protocol::SharedBytes::copy_of("xxxx"));
  // Has to succeed, otherwise the outbox would not be known to be full and the counts below would
  // mean something else.
  ASSERT_EQ(try_send_within_byte_budget(harness.reg().snapshot_by_session(full)->outbox,
                                        std::move(filler))
                .status,
            OutboxSendStatus::Sent);
  // One operator reached and one with a full outbox. The full one does not stop delivery to the
  // other.
  EXPECT_EQ(send(attempt("192.0.2.7", std::nullopt)), (UnregisteredWallopCounts{1, 1, 0}));
  EXPECT_TRUE(harness.controls.at(full).is_raised());
  EXPECT_FALSE(harness.controls.at(fine).is_raised());
  // A notice that does not fit is not sent at all.
  runtime.max_payload = 20;
  // No value, unlike the default counts at the top of this test: there, the notice was built and
  // had no recipients.
  EXPECT_EQ(send(attempt("192.0.2.7", std::nullopt)), std::nullopt);
  // This is the message from the send before the limit was lowered; the refused notice added
  // nothing.
  EXPECT_EQ(logins.messages(fine).size(), 1U);
}

TEST_F(UnregisteredLoginWallopDelivery, TheInstalledForwarderGetsTheNoticeWhileItLives) {
  const UnregisteredLoginAttempt tried = attempt("192.0.2.7", std::nullopt);
  const std::string text =
      build_unregistered_login_wallop(runtime.language, runtime.max_payload, tried).value();
  // The test holds the owning pointer, so it decides when the link side goes away.
  auto forwarder = std::make_shared<RecordingWallopForwarder>();
  runtime.unregistered_wallop_forwarder->hook = forwarder;
  runtime.registry = nullptr; // no local recipients: the links still hear of it
  EXPECT_EQ(send(tried), (UnregisteredWallopCounts{}));
  ASSERT_EQ(forwarder->forwarded.size(), 1U);
  // The forwarder gets the text as built, not yet encoded for a session, together with the
  // runtime's limit of 2048.
  EXPECT_EQ(forwarder->forwarded[0], std::make_pair(text, std::size_t{2048}));
  // The slot holds the forwarder weakly: once the link side is gone nothing is forwarded.
  std::weak_ptr<RecordingWallopForwarder> gone = forwarder;
  forwarder.reset();
  EXPECT_EQ(send(tried), (UnregisteredWallopCounts{}));
  // Confirms that the earlier send did not leave an owning reference behind, which would have kept
  // the forwarder alive after the reset.
  EXPECT_TRUE(gone.expired());
}

// The probe as a test sets it, counting what it is told.
class WallopTestProbe final : public OperationLogProbe {
public:
  bool inner_lock_broken() const override { return lock_broken; }
  Health health() const override { return state; }
  void record_wallop_dispatch(const WallopDispatch& dispatch) const override {
    dispatches.push_back(dispatch);
  }

  // The defaults describe a working log, so a test changes just the one condition it is about.
  bool lock_broken = false;
  Health state = Health::Healthy;
  // Mutable because the probe interface records through a const method.
  mutable std::vector<WallopDispatch> dispatches;
};

// The first row changes nothing and must pass; each later row spoils one input or one probe state
// and names the stage that has to be reported for it.
TEST(UnregisteredNoticeReadiness, TheFirstFailingStageIsTheAnswer) {
  // Declared before the database so that it is destroyed after it; the database file lies inside
  // this directory.
  testing::ScratchDir dir;
  auto migrated = Database::open(dir.file("main.sqlite"));
  ASSERT_TRUE(migrated.has_value());
  RegistryHarness harness;
  using Stage = UnregisteredNoticeStage;
  struct Case {
    std::string name;
    // Gets both the inputs and the probe, since some faults sit in the arguments and others in the
    // state that the probe reports.
    std::function<void(UnregisteredNoticeInputs&, WallopTestProbe&)> arrange;
    std::optional<Stage> stage;
  };
  const std::vector<Case> cases = {
      {"ready", [](auto&, auto&) {}, std::nullopt},
      {"an empty database", [&](UnregisteredNoticeInputs& in, auto&) {
         in.database = Database::without_migration(dir.file("empty.sqlite"));
       }, Stage::Schema},
      {"no operation log", [](UnregisteredNoticeInputs& in, auto&) { in.operation_log = nullptr; },
       Stage::LogRoot},
      {"a broken lock", [](auto&, WallopTestProbe& p) { p.lock_broken = true; }, Stage::Replay},
      {"an unhealthy log", [](auto&, WallopTestProbe& p) {
         p.state = OperationLogProbe::Health::AuditWriterUnhealthy;
       }, Stage::AuditWorker},
      {"an unhealthy file", [](auto&, WallopTestProbe& p) {
         p.state = OperationLogProbe::Health::FileWriterUnhealthy;
       }, Stage::FileWorker},
      {"no payload limit", [](UnregisteredNoticeInputs& in, auto&) { in.max_payload = 0; },
       Stage::ProtocolCatalog},
  };
  for (const Case& c : cases) {
    // Probe and inputs are made anew for each row, so the damage done by one row cannot carry over
    // to the next. The migrated database is shared, and the row for the empty one swaps its own
    // copy of the input.
    auto probe = std::make_shared<WallopTestProbe>();
    UnregisteredNoticeInputs inputs{*migrated, probe, harness.registry, ProtocolLanguage::English,
                                    2048};
    c.arrange(inputs, *probe);
    const auto ready = check_unregistered_notice_readiness(inputs);
    if (c.stage) {
      // Stops the test when a value is present, because error() may be read only when there is
      // none.
      ASSERT_FALSE(ready.has_value()) << c.name;
      EXPECT_EQ(ready.error(), *c.stage) << c.name;
    } else {
      EXPECT_TRUE(ready.has_value()) << c.name;
    }
  }
  EXPECT_EQ(unregistered_notice_stage_id(Stage::ProtocolCatalog), "protocol_catalog");
  EXPECT_EQ(unregistered_notice_stage_id(Stage::FileWorker), "file_worker");
}

TEST_F(UnregisteredLoginWallopDelivery, AReadyNoticeCountsItsDelivery) {
  const SessionHandle moderator = logins.login({.name = "mod", .level = UserLevel::Moderator}, true);
  (void)moderator;
  testing::OperationLogFixture log;
  auto probe = std::make_shared<WallopTestProbe>();
  // Installing this handle is what makes the following send report its counts to the probe.
  runtime.unregistered_notice =
      std::make_shared<const UnregisteredNoticeHandle>(UnregisteredNoticeHandle{*log.log, probe});
  EXPECT_EQ(send(attempt("192.0.2.7", std::nullopt)), (UnregisteredWallopCounts{1, 0, 0}));
  // One send gives one dispatch record, whatever the number of recipients.
  ASSERT_EQ(probe->dispatches.size(), 1U);
  EXPECT_EQ(probe->dispatches[0].attempted, 1U);
  EXPECT_EQ(probe->dispatches[0].enqueued, 1U);

  // The probe over a log keeps the counts in the log's wallop counters.
  const auto over_log = operation_log_probe(*log.log);
  // The counter reads 3 afterwards, not 4, because the delivery above was recorded by the test's
  // own probe and not in the log. The whole dispatch counts as a single degraded one, and the
  // probe still reports the log as healthy.
  over_log->record_wallop_dispatch({3, 1, 1, 1, 0});
  EXPECT_EQ(log.log->wallop_counters().dispatches_degraded.load(), 1U);
  EXPECT_EQ(log.log->wallop_counters().attempted.load(), 3U);
  EXPECT_EQ(over_log->health(), OperationLogProbe::Health::Healthy);
}

} // namespace
} // namespace kestrum
