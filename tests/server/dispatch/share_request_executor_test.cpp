// The share request executor: the refusals it answers itself, the submissions it spools
// and the search rate limit of the start.

#include "dispatch/share_request_executor.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_consent_store.hpp"
#include "async/one_shot.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "dispatch/search_browse_start.hpp"
#include "login/after_login/share_requirement.hpp"
#include "observability/counters.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/share_request_interceptor.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/settings_control_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/blocklist/filename_block_list.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_handle.hpp"
#include "shares/runtime/share_spool.hpp"
#include "shares/search/query_rate_window.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum::testing {
namespace {

// The share limits of a server whose sharing and searching are paused.
ShareLimits paused_shares() {
  ShareLimits limits;
  limits.search_paused = true;
  return limits;
}


using protocol::Frame;

class ShareRequestExecutorTest : public ::testing::Test, public RegistryHarness {
protected:
  ShareRequestExecutorTest() {
    testing::set_up_event_runtime(runtime, registry);
    runtime.shares = std::make_shared<ShareServices>(shares.services());
    runtime.query_rate = std::make_shared<QueryRateWindow>();
  }

  // Runs one share command of `session` and answers everything it streamed.
  std::string run(const SessionHandle& session, std::vector<Frame> frames,
                  std::shared_ptr<ShareSession> state = nullptr) {
    ShareCommandContent content;
    content.frames = std::move(frames);
    content.share_state = std::move(state);
    SessionEvent event(SessionEventKind::ShareCommand, std::move(content));
    event.session = session;
    event.utf8 = true;
    auto [reply, receiver] = make_one_shot<FrameStreamReply>(shares.io.get_executor());
    event.reply = std::move(reply);
    (void)shares.run([&] { return run_share_command_event(runtime, nullptr, std::move(event)); });
    std::string written;
    shares.run([&]() -> boost::asio::awaitable<void> {
      std::optional<FrameStreamReply> answer = co_await receiver.wait();
      if (!answer || !*answer) {
        co_return;
      }
      FrameStreamReceiver stream = std::move(**answer);
      for (;;) {
        std::optional<protocol::SharedBytes> frame = co_await stream.next();
        if (!frame) {
          co_return;
        }
        written += frame->view();
      }
    });
    return written;
  }

  static Frame frame(std::uint16_t type, std::string payload) {
    return Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
  }
  static std::string text_of(ProtocolTextKey key) {
    return frame_bytes(404, render_protocol_text(key, ProtocolLanguage::English, {}));
  }

  // A share opened for `session`, as the login makes it.
  std::shared_ptr<ShareSession> share_of(const SessionHandle& session, const std::string& name) {
    auto opened = open_share_session(shares.shared_services(), session, make_share_owner_key(name));
    EXPECT_TRUE(opened.has_value());
    return std::make_shared<ShareSession>(std::move(*opened));
  }

  ShareRuntimeFixture shares;
  SessionRuntime runtime;
};

TEST_F(ShareRequestExecutorTest, QueriesRefusedBeforeTheyStart) {
  const SessionHandle user = login({.name = "alice"});
  const SessionHandle leech = login({.name = "lee", .level = UserLevel::Leech});
  const SessionHandle pending = login({.name = "newbie"});
  {
    const std::lock_guard lock(runtime.tracked_sessions->mutex);
    runtime.tracked_sessions->sessions.insert(pending);
  }
  struct Row {
    const char* name;
    SessionHandle session;
    Frame request;
    std::string answer;
  };
  const Row rows[] = {
      {"leech search", leech, frame(200, "FILENAME CONTAINS \"song\""), frame_bytes(202, "")},
      {"leech browse echoes the nick", leech, frame(211, "Alice"), frame_bytes(213, "Alice")},
      {"shares still registering", pending, frame(200, "FILENAME CONTAINS \"song\""),
       text_of(ProtocolTextKey::INITIAL_SHARES_PENDING) + frame_bytes(202, "")},
      {"no FILENAME CONTAINS", user, frame(200, "MAX_RESULTS 10 BITRATE \"at least\" \"128\""),
       text_of(ProtocolTextKey::SHARE_INVALID_SEARCH) + frame_bytes(202, "")},
      {"too few tokens", user, frame(200, "FILENAME"),
       text_of(ProtocolTextKey::SHARE_INVALID_ARGUMENTS) + frame_bytes(202, "")},
      {"no searchable word", user, frame(200, "FILENAME CONTAINS \"!!\""), frame_bytes(202, "")},
      {"offline browse", user, frame(211, "Nobody"),
       text_of(ProtocolTextKey::BROWSE_FAILED) + frame_bytes(213, "Nobody")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.session, {row.request}), row.answer);
  }
}

// Answers every check with one fixed result and records the exempt names asked.
class FixedShareRequirement final : public ShareRequirementCheck {
public:
  explicit FixedShareRequirement(ShareRequirementResult result) : result_(result) {}
  mutable std::vector<std::string> exempt_names;
  boost::asio::awaitable<ShareRequirementResult> check(const SessionRuntime&, SessionHandle,
                                                       std::string exempt_name,
                                                       ShareGate) const override {
    exempt_names.push_back(std::move(exempt_name));
    co_return result_;
  }

private:
  ShareRequirementResult result_;
};

TEST_F(ShareRequestExecutorTest, QueriesTheExecutorCannotAnswerGetTheirEndFrameAndALine) {
  const SessionHandle alice = login({.name = "alice"});
  login({.name = "bob"});
  SessionHandle gone = alice;
  ++gone.generation; // a session the registry does not know
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_EQ(run(gone, {frame(200, "FILENAME CONTAINS \"song\"")}), frame_bytes(202, ""));
  runtime.share_requirement = std::make_shared<FixedShareRequirement>(
      ShareRequirementResult{.verdict = kShareRequirementNotEvaluated});
  EXPECT_EQ(run(alice, {frame(211, "bob")}), frame_bytes(213, "bob"));

  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "KESTRUM_SHARE_ITEM_SKIPPED user=- ip=- stage=handler cause=ActorClosed "
                      "message_type=200\n");
  EXPECT_NE(lines[1].find("user=alice ip=198.51.100.7 stage=handler cause=ActorClosed message_type=211"),
            std::string::npos)
      << lines[1];
}

TEST_F(ShareRequestExecutorTest, AnAnswerTheSessionNoLongerTakesIsLogged) {
  const SessionHandle alice = login({.name = "alice"});
  CapturedLines lines;
  for (const std::size_t frames : {1U, 2U}) {
    ShareCommandContent content;
    content.frames.assign(frames, frame(102, "a.mp3"));
    SessionEvent event(SessionEventKind::ShareCommand, std::move(content));
    event.session = alice;
    event.utf8 = true;
    {
      auto [reply, receiver] = make_one_shot<FrameStreamReply>(shares.io.get_executor());
      event.reply = std::move(reply);
    } // the session has left
    (void)shares.run([&] { return run_share_command_event(runtime, nullptr, std::move(event)); });
  }
  // One line for the one message; a batch has no such line.
  std::vector<std::string> skipped = lines.without_line_ends();
  std::erase_if(skipped, [](const std::string& line) { return !line.starts_with("KESTRUM_SHARE_ITEM_SKIPPED"); });
  EXPECT_EQ(skipped, std::vector<std::string>{"KESTRUM_SHARE_ITEM_SKIPPED user=alice ip=198.51.100.7 "
                                              "stage=response cause=refused message_type=102"});
}

TEST_F(ShareRequestExecutorTest, TheShareRequirementRefusesWithItsFigures) {
  const SessionHandle alice = login({.name = "alice"});
  login({.name = "bob"});
  const ShareRequirementResult too_few{.shared_files = 2, .required_files = 10, .verdict = 0};
  auto requirement = std::make_shared<FixedShareRequirement>(too_few);
  runtime.share_requirement = requirement;
  const auto refusal = [&](ProtocolTextKey operation) {
    return frame_bytes(404, render_share_requirement_refusal(ProtocolLanguage::English, operation,
                                                             std::nullopt, too_few, true));
  };
  EXPECT_EQ(run(alice, {frame(200, "FILENAME CONTAINS \"song\"")}),
            refusal(ProtocolTextKey::POINT_SHARE_OPERATION_SEARCH) + frame_bytes(202, ""));
  EXPECT_EQ(run(alice, {frame(211, "bob")}),
            refusal(ProtocolTextKey::POINT_SHARE_OPERATION_BROWSE) + frame_bytes(213, "bob"));
  // A browse names its target as the exempt user, so browsing oneself always passes.
  EXPECT_EQ(requirement->exempt_names, (std::vector<std::string>{"", "bob"}));
}

// Takes browses (answering one frame) and leaves searches.
class BrowseTakingInterceptor final : public ShareRequestInterceptor {
public:
  mutable std::vector<std::uint16_t> offered;
  boost::asio::awaitable<InterceptedShareAnswer> intercept(InterceptedShareRequest request) const override {
    offered.push_back(request.frame.message_type);
    if (request.frame.message_type != 211) {
      co_return std::nullopt;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return FrameStream::finished(executor, {protocol::encode_frame(213, "taken", 2048).value()});
  }
};

TEST_F(ShareRequestExecutorTest, TheInterceptorIsOfferedAdmittedQueriesFirst) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle leech = login({.name = "lee", .level = UserLevel::Leech});
  auto interceptor = std::make_shared<BrowseTakingInterceptor>();
  runtime.share_interceptor = interceptor;
  EXPECT_EQ(run(alice, {frame(211, "lee")}), frame_bytes(213, "taken"));
  // Not taken: the plain start answers (no such user).
  EXPECT_EQ(run(alice, {frame(200, "FILENAME CONTAINS \"!!\"")}), frame_bytes(202, ""));
  // A refused query never reaches it.
  EXPECT_EQ(run(leech, {frame(211, "alice")}), frame_bytes(213, "alice"));
  EXPECT_EQ(interceptor->offered, (std::vector<std::uint16_t>{211, 200}));
}

TEST_F(ShareRequestExecutorTest, AUserWhoOwesTheLoginConsentNeitherSearchesNorBrowses) {
  const SessionHandle carol = login({.name = "carol"});
  login({.name = "bob"});
  ScratchDir dir;
  auto opened = Database::open(dir.file("main.sqlite"));
  ASSERT_TRUE(opened.has_value());
  ConsentSettings consent;
  consent.enabled = true;
  consent.body = "Say {phrase}";
  consent.accept_phrase = "I agree";
  runtime = std::move(runtime).with_login_consent(
      LoginConsentParts{make_live_consent_cell(consent, "LoginIMBot"),
                        std::make_shared<LoginConsentStore>(*opened, nullptr)});

  EXPECT_EQ(run(carol, {frame(200, "FILENAME CONTAINS \"song\"")}), frame_bytes(202, ""));
  EXPECT_EQ(run(carol, {frame(211, "bob")}), "");
  // Consent switched off in the live cell: the browse goes on (and finds bob sharing
  // nothing).
  consent.enabled = false;
  runtime.consent.store(std::make_shared<const LiveConsent>(LiveConsent{consent, "LoginIMBot"}));
  EXPECT_NE(run(carol, {frame(211, "bob")}), "");
}

TEST_F(ShareRequestExecutorTest, HashFindsEndWithTheirRootsEndLine) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle leech = login({.name = "lee", .level = UserLevel::Leech});
  SessionHandle gone = alice;
  ++gone.generation;
  const std::string root(64, 'b');
  const std::string end_line = frame_bytes(9275, "end " + root + " 0");
  RuntimeLimits limits;
  limits.combined_query_rate_limit = 1;
  runtime.runtime_limits.store(limits);
  // A Leech's find is answered at once and does not count against the query window.
  EXPECT_EQ(run(leech, {frame(9274, "find " + root)}), end_line);
  EXPECT_TRUE(search_rate_allows(runtime, leech));
  // Nobody holds the root: the worker ends with the same line.
  EXPECT_EQ(run(alice, {frame(9274, "find " + root)}), end_line);
  runtime.share_limits.store(paused_shares());
  EXPECT_EQ(run(alice, {frame(9274, "find " + root)}), end_line);
  EXPECT_EQ(run(gone, {frame(9274, "find " + root)}), "");
}

TEST_F(ShareRequestExecutorTest, MembershipGateRefusesSearchesOutsideChannels) {
  const SessionHandle alice = login({.name = "alice"});
  runtime.channel_registry = std::make_shared<ChannelRegistry>(2048, ProtocolLanguage::English);
  ASSERT_TRUE(runtime.channel_registry->activate_session_index(alice)); // as login does
  ForceEnterSettings settings;
  settings.membership_gate_enabled = true;
  runtime.force_enter.store(settings);
  EXPECT_EQ(run(alice, {frame(200, "FILENAME CONTAINS \"song\"")}),
            text_of(ProtocolTextKey::MEMBERSHIP_GATE_REQUIRED) + frame_bytes(202, ""));
  // Browses are not gated.
  EXPECT_EQ(run(alice, {frame(211, "Nobody")}),
            text_of(ProtocolTextKey::BROWSE_FAILED) + frame_bytes(213, "Nobody"));
}

TEST_F(ShareRequestExecutorTest, PauseStopsNewFilesAndBrowsesButNotRemovals) {
  const SessionHandle alice = login({.name = "alice"});
  login({.name = "bob"});
  std::shared_ptr<ShareSession> state = share_of(alice, "alice");
  runtime.share_limits.store(paused_shares());

  EXPECT_EQ(run(alice, {frame(100, "\"a.mp3\" 0 1 128 44100 60")}, state),
            text_of(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE));
  EXPECT_EQ(state->shares()->spool()->unwritten(), 0U);
  EXPECT_EQ(run(alice, {frame(211, "bob")}, state),
            text_of(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE) + frame_bytes(213, "bob"));
  EXPECT_EQ(run(alice, {frame(110, "")}, state), "");
  EXPECT_EQ(state->shares()->spool()->status().pending, true);
}

TEST_F(ShareRequestExecutorTest, SubmissionsSpoolOrAreRefused) {
  const SessionHandle alice = login({.name = "alice"});
  std::shared_ptr<ShareSession> state = share_of(alice, "alice");
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_EQ(run(alice, {frame(10300, "\"a.mp3\" 1 0123 mp3")}, state),
            text_of(ProtocolTextKey::SHARE_10300));
  EXPECT_EQ(run(alice, {frame(100, "\"a.mp3\" 0")}, state),
            text_of(ProtocolTextKey::SHARE_INVALID_ARGUMENTS));
  EXPECT_EQ(state->shares()->spool()->unwritten(), 0U);

  // Two files and a removal in one batch: three changes, no answer.
  EXPECT_EQ(run(alice,
                {frame(100, "\"a.mp3\" 0 1 128 44100 60"), frame(10300, "\"b.txt\" 1 0123 text"),
                 frame(102, "a.mp3")},
                state),
            "");
  EXPECT_EQ(state->shares()->spool()->unwritten(), 3U);

  // A share opened for an earlier generation of the session is not used.
  SessionHandle later = alice;
  ++later.generation;
  lines.clear();
  EXPECT_EQ(run(later, {frame(100, "\"c.mp3\" 0 1 128 44100 60")}, state), "");
  EXPECT_EQ(state->shares()->spool()->unwritten(), 3U);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("cause=temporary-store"), std::string::npos) << lines[0];
}

// A client that publishes and disconnects at once: its last share commands run after its
// session has left the registry. Its list ended with it; that is no failure to log.
TEST_F(ShareRequestExecutorTest, ASessionThatLeftBeforeItsShareCommandRanLogsNothing) {
  for (const bool withdrawn : {true, false}) {
    SCOPED_TRACE(withdrawn ? "share withdrawn at the close" : "share still open");
    const SessionHandle alice = login({.name = "alice"});
    std::shared_ptr<ShareSession> state = share_of(alice, "alice");
    if (withdrawn) {
      (void)state->withdraw();
    }
    ASSERT_EQ(registry->end_session(alice, false), (std::expected<bool, SessionRegistryError>(true)));
    std::vector<std::string> lines;
    ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    (void)run(alice, {frame(100, "\"late.mp3\" 0 1 128 44100 60")}, state);
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
}

TEST_F(ShareRequestExecutorTest, BlockedFilesFollowTheClassAllowance) {
  AccountDatabase db;
  const auto control = default_settings_control(db.database(), "share.example");
  runtime.settings_control = control;
  auto blocklist = std::make_shared<FilenameBlockList>(FilenameBlockList::empty(db.database()));
  ASSERT_TRUE(blocklist->edit_from_command("bad").has_value());
  runtime.filename_blocklist = blocklist;

  // Each published file with its counted flag, in the order the writer gets them.
  using Published = std::vector<std::pair<std::string, bool>>;
  struct Row {
    const char* name;
    UserLevel level;
    bool users_allowed;
    bool mods_allowed;
    std::vector<Frame> frames;
    Published published;
  };
  const Frame batch =
      frame(870, "dir/ ok1.mp3 0 1 128 44100 60 bad.mp3 0 2 128 44100 60 ok2.mp3 0 3 128 44100 60");
  const Frame single_bad = frame(100, "\"bad.mp3\" 0 1 128 44100 60");
  const std::vector<Row> rows = {
      {"users may not", UserLevel::User, false, true, {batch}, {{"dir/ok1.mp3", true}, {"dir/ok2.mp3", true}}},
      {"users may: the blocked file goes first, uncounted", UserLevel::Moderator, true, false, {batch},
       {{"dir/bad.mp3", false}, {"dir/ok1.mp3", true}, {"dir/ok2.mp3", true}}},
      {"an admin follows the mods+ allowance", UserLevel::Admin, true, false, {batch},
       {{"dir/ok1.mp3", true}, {"dir/ok2.mp3", true}}},
      {"one blocked file kept", UserLevel::Elite, false, true, {single_bad}, {{"bad.mp3", false}}},
      {"one blocked file dropped", UserLevel::User, false, true, {single_bad}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_blocked_share_allowances(*control, row.users_allowed, row.mods_allowed);
    const std::string name = "u" + std::to_string(&row - rows.data());
    const SessionHandle user = login({.name = name, .level = row.level});
    std::shared_ptr<ShareSession> state = share_of(user, name);
    shares.scripted().seen.clear();
    EXPECT_EQ(run(user, row.frames, state), "");
    Published published;
    if (!row.published.empty()) {
      flush_spool(state->shares()->spool());
      shares.drive_until(
          [&] { return !shares.scripted().seen_of<share_command::PublishChunk>().empty(); });
      for (const share_command::PublishChunk& chunk : shares.scripted().seen_of<share_command::PublishChunk>()) {
        for (std::size_t i = chunk.start; i < chunk.end; ++i) {
          if (const auto* add = std::get_if<SpoolAddEntry>(&(*chunk.spool)[i])) {
            published.emplace_back(add->file_name, add->counted);
          }
        }
      }
    } else {
      EXPECT_EQ(state->shares()->spool()->unwritten(), 0U);
    }
    EXPECT_EQ(published, row.published);
  }
}

TEST_F(ShareRequestExecutorTest, NewFilesMoveATrackedSettleDeadlineAndRemovalsDoNot) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  std::shared_ptr<ShareSession> state = share_of(alice, "alice");
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
  const auto deadline_of = [&](const SessionHandle& session) {
    const std::lock_guard lock(runtime.settle_deadlines->mutex);
    const auto found = runtime.settle_deadlines->entries.find(session);
    return found == runtime.settle_deadlines->entries.end()
               ? std::optional<std::chrono::steady_clock::time_point>()
               : std::optional(found->second);
  };
  {
    const std::lock_guard lock(runtime.settle_deadlines->mutex);
    runtime.settle_deadlines->entries[alice] = long_ago;
  }
  (void)run(alice, {frame(102, "a.mp3")}, state);
  EXPECT_EQ(deadline_of(alice), long_ago);
  (void)run(alice, {frame(100, "\"a.mp3\" 0 1 128 44100 60")}, state);
  EXPECT_GT(deadline_of(alice), std::chrono::steady_clock::now());
  // An untracked session gets no deadline.
  (void)run(bob, {frame(100, "\"b.mp3\" 0 1 128 44100 60")});
  EXPECT_EQ(deadline_of(bob), std::nullopt);
}

TEST_F(ShareRequestExecutorTest, FinishedSearchesAndBrowsesCountTheirResults) {
  shares.start_real_writer();
  runtime.shares = std::make_shared<ShareServices>(shares.services());
  runtime.activity = std::make_shared<ActivityHistory>();
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  std::shared_ptr<ShareSession> state = share_of(bob, "bob");
  EXPECT_EQ(run(bob, {frame(100, "\"song one.mp3\" 0 10 128 44100 60"),
                      frame(100, "\"song two.mp3\" 0 20 128 44100 60")},
                state),
            "");
  const std::shared_ptr<ShareSpool> spool = state->shares()->spool();
  const std::uint64_t target = spool_flush_target(spool);
  ASSERT_FALSE(shares.run([&] { return wait_spool_flushed(spool, target); }).has_value());

  const ActivityHistory& activity = *runtime.activity;
  const std::string found = run(alice, {frame(200, "FILENAME CONTAINS \"song\"")});
  EXPECT_TRUE(found.ends_with(frame_bytes(202, ""))) << found;
  EXPECT_EQ(activity.successful_searches.load(), 1U);
  EXPECT_EQ(activity.search_hits.load(), 2U);
  // A search that finds nothing is counted as a search, not as a success.
  EXPECT_EQ(run(alice, {frame(200, "FILENAME CONTAINS \"nothing\"")}), frame_bytes(202, ""));
  EXPECT_EQ(activity.searches.current(), 2U);
  EXPECT_EQ(activity.successful_searches.load(), 1U);

  (void)run(alice, {frame(211, "bob")});
  EXPECT_EQ(activity.browses.current(), 1U);
  EXPECT_EQ(activity.files_browsed.load(), 2U);
}

TEST_F(ShareRequestExecutorTest, SearchRateLimitCountsPerSession) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  RuntimeLimits limits;
  limits.combined_query_rate_limit = 3;
  runtime.runtime_limits.store(limits);
  std::vector<bool> allowed;
  for (int i = 0; i < 4; ++i) {
    allowed.push_back(search_rate_allows(runtime, alice));
  }
  EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(search_rate_allows(runtime, bob));

  // The fourth search of a minute is answered with its end frame alone.
  EXPECT_EQ(run(alice, {frame(200, "FILENAME CONTAINS \"song\"")}), frame_bytes(202, ""));

  // With the limit off nothing is counted: a later limit starts from nothing.
  limits.combined_query_rate_limit = 0;
  runtime.runtime_limits.store(limits);
  const SessionHandle carol = login({.name = "carol"});
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(search_rate_allows(runtime, carol));
  }
  limits.combined_query_rate_limit = 1;
  runtime.runtime_limits.store(limits);
  EXPECT_TRUE(search_rate_allows(runtime, carol));
}

} // namespace
} // namespace kestrum::testing
