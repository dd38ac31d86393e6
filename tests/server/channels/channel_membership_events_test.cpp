/*
 * Runs channel join (400) and part (401) events through their executors over fakes, and checks the
 * answer, the order of the steps and what was passed on. A test first sets the canned results on a
 * MembershipBench, such as join_job, join, leave or invitation; run() then builds the event,
 * executes it and collects the reply. The fakes and run() itself append to one shared log, so the
 * order of steps across them can be compared as a single list. Tables of cases build a new bench
 * for each case, so recorded calls don't carry over.
 */
#include "channels/channel_membership_events.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "async/one_shot.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/share_count_source.hpp"
#include "runtime/session_runtime.hpp"
#include "server/channels/fake_channel_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Notes each call in the shared log and keeps its arguments for the test. The recorders are
// mutable because the overridden methods are const.
class FakeMembershipNeighbours final : public ChannelMembershipNeighbours {
public:
  explicit FakeMembershipNeighbours(CallLog log) : log_(std::move(log)) {}

  std::optional<std::string> invitation;
  mutable std::vector<ChannelLinkBroadcast> broadcasts;
  mutable std::vector<std::string> re_checks;
  // An entry of nullopt means the call was made without a known count, which differs from no entry
  // at all.
  mutable std::vector<std::optional<std::uint64_t>> shown_counts;

  std::optional<std::string> recall_invitation(const SessionRuntime&,
                                               std::string_view nick) const override {
    log_->push_back("recall " + std::string(nick));
    // Given for whatever nick is asked, so the log entry is what shows who was asked about.
    return invitation;
  }
  void show_member_share_count(const SessionRuntime&, const SessionHandle&,
                               std::optional<std::uint64_t> count) const override {
    log_->push_back("share count");
    shown_counts.push_back(count);
  }
  boost::asio::awaitable<void> broadcast_channel_to_links(const SessionRuntime&,
                                                          ChannelLinkBroadcast change) const override {
    // The body of an awaitable starts when it is awaited, so this entry shows that the executor
    // awaited the broadcast and did not merely create it.
    log_->push_back("broadcast");
    broadcasts.push_back(std::move(change));
    co_return;
  }
  boost::asio::awaitable<void> force_enter_re_check(const SessionRuntime&, SessionHandle,
                                                    std::string channel) const override {
    log_->push_back("force enter " + channel);
    re_checks.push_back(std::move(channel));
    co_return;
  }

private:
  CallLog log_;
};

// How the test waits for the answer: the frames-and-notices reply, the plain reply of
// frame blocks (a driver that predates the first), or a requester that went away.
enum class ReplyForm { Membership, Blocks, Gone };

// The tests tell three outcomes apart: frames, an answer with an empty list, and no answer at all.
struct Answered {
  EventCompletion completion = EventCompletion::Completed;
  std::optional<std::vector<DecodedFrame>> frames; // none: no answer
};

class MembershipBench : public testing::FakeChannelEventBench {
public:
  SessionHandle member(UserLevel level = UserLevel::User) {
    // The link speed of 7 comes back as link_type in the join request, and the name "Alice" as the
    // folded nick "alice".
    return sessions.login(TestLogin{.name = "Alice", .level = level, .link_speed = 7});
  }

  // Runs a join (400) or part (401) of `payload`. With the membership reply the notices
  // are released once the frames were read, as the session driver does.
  Answered run(std::uint16_t type, const SessionHandle& session, std::string payload,
               ReplyForm form = ReplyForm::Membership) {
    // Any type other than 400 is run as a part, here and in the choice of executor below.
    const SessionEventKind kind =
        type == 400 ? SessionEventKind::ChannelJoin : SessionEventKind::ChannelPart;
    SessionEvent event = testing::frame_event(
        kind, {.sender = session, .type = type, .payload = std::move(payload)});
    auto execute = [&](SessionEvent taken) {
      return type == 400 ? execute_channel_join_event(runtime, std::move(taken), neighbours)
                         : execute_channel_part_event(runtime, std::move(taken), neighbours);
    };
    if (form == ReplyForm::Blocks) {
      // Returns without the "frames read" entry or a release() call, so the log of this form holds
      // the executor's own steps alone.
      testing::EventReplyRun blocks = testing::run_event_reply(io, std::move(event), execute);
      return Answered{blocks.completion, std::move(blocks.frames)};
    }
    Answered answered;
    auto [sender, receiver] = make_one_shot<ChannelMembershipReply>(io.get_executor());
    event.reply = std::move(sender);
    if (form == ReplyForm::Gone) {
      { auto dropped = std::move(receiver); }
      // The receiver is destroyed before the event runs, so the executor finds its requester
      // already gone. `frames` stays empty of a value.
      answered.completion = testing::run_coro(io, [&] { return execute(std::move(event)); });
      return answered;
    }
    // The executor runs to its end before the reply is read. Whatever it does after answering is
    // therefore logged ahead of "frames read".
    answered.completion = testing::run_coro(io, [&] { return execute(std::move(event)); });
    // A sender that was dropped without answering ends this wait with nullopt, which leaves
    // `frames` unset.
    std::optional<ChannelMembershipReply> reply =
        testing::run_coro(io, [&] { return receiver.wait(); });
    if (reply) {
      answered.frames = testing::decode_frames(reply->frames);
      // Logged before the release, so that "notices" after it in the log shows that the members'
      // notices waited for the frames to be read.
      log->push_back("frames read");
      reply->notifications.release();
    }
    return answered;
  }

  // Builds a successful change with one 405 frame for the requester, carrying the channel name,
  // and one 406 notice for the members.
  static ChannelMembershipChange change(std::string canonical, bool member_changed = true,
                                        bool link_relay = true) {
    ChannelMembershipChange change;
    // Must come before `canonical` is moved from below, or the frame would carry a moved-from
    // name.
    change.frames = {protocol::encode_frame(405, canonical, 2048).value()};
    change.notifications.notifications = {
        ChannelNotification{{protocol::encode_frame(406, "notice", 2048).value()}, {}, {}, {}}};
    change.canonical_name = std::move(canonical);
    change.member_changed = member_changed;
    change.link_relay = link_relay;
    return change;
  }

  // Shares the log created by the base class, which is built before this member.
  FakeMembershipNeighbours neighbours{log};
};

// The request says "lobby" and the registry answers "Lobby". The join request keeps the text as
// sent, while the access query and the broadcast use the canonical name.
TEST(ChannelJoinEventTest, AJoinEntersTheMemberAnswersAndRelaysTheChange) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  b.list->join_job = ChannelJobData{.policy = {.max_channels_per_user = 3}, .registered = {}};
  b.channels->join = MembershipBench::change("Lobby");

  const Answered answered = b.run(400, alice, "lobby");

  EXPECT_EQ(answered.completion, EventCompletion::Completed);
  EXPECT_EQ(answered.frames, (std::vector<DecodedFrame>{{405, "Lobby"}}));
  // The order matters: linked servers are told after the join succeeded, and the members' notices
  // go out last, once the requester has read its frames.
  EXPECT_EQ(*b.log, (std::vector<std::string>{"join job lobby", "join", "access Alice 1 Lobby",
                                              "share count", "broadcast", "frames read",
                                              "notices"}));
  ASSERT_EQ(b.channels->join_calls.size(), 1U);
  const ChannelJoinRequest& request = b.channels->join_calls[0];
  EXPECT_EQ(request.session, alice);
  EXPECT_EQ(request.channel, "lobby");
  EXPECT_TRUE(request.policy_checks);
  EXPECT_EQ(request.job.policy.max_channels_per_user, 3U);
  EXPECT_EQ(request.member.nick, "Alice");
  EXPECT_EQ(request.member.folded_nick, "alice");
  EXPECT_EQ(request.member.level, 1U);
  EXPECT_EQ(request.member.client, "client 1.0");
  EXPECT_EQ(request.member.shared_files, 0U);
  EXPECT_EQ(request.member.link_type, 7U);
  EXPECT_FALSE(request.member.cloaked);
  EXPECT_TRUE(request.member.utf8);
  EXPECT_EQ(request.member.handle, alice);
  ASSERT_EQ(b.channels->delivered_batches.size(), 1U);
  EXPECT_EQ(b.channels->delivered_batches[0].notifications.size(), 1U);
  // The third value is true for a join and false for a part. The last two are the member's rights
  // in the channel, none of which were granted here.
  EXPECT_EQ(b.neighbours.broadcasts,
            (std::vector<ChannelLinkBroadcast>{{"Alice", "Lobby", true, false, false}}));
}

// A share catalogue that notes the thread of every read.
class ThreadNotingShareSource final : public ShareCountSource {
public:
  explicit ThreadNotingShareSource(ShareFigures figures) : figures_(figures) {}

  std::optional<ShareFiguresByHandle>
  read_share_counts(std::span<const SessionHandle> handles) override {
    // Reads arrive on a pool thread while the test asks for readers() on its own.
    const std::lock_guard lock(mutex_);
    readers_.push_back(std::this_thread::get_id());
    ShareFiguresByHandle out;
    for (const SessionHandle& handle : handles) {
      // The same figures for whichever sessions are asked about, so the test needs no real shares.
      out.emplace(handle, figures_);
    }
    return out;
  }
  std::optional<std::vector<SessionHandle>> read_share_holders(std::string_view,
                                                               std::string_view) override {
    return std::nullopt;
  }
  std::vector<std::thread::id> readers() const {
    const std::lock_guard lock(mutex_);
    return readers_;
  }

private:
  ShareFigures figures_;
  mutable std::mutex mutex_;
  std::vector<std::thread::id> readers_;
};

// The same member joins twice: first without a login authority in the runtime, then with one that
// brings the pool. The count goes from 0 to 12, and the figure shown to the member from nullopt to
// 12.
TEST(ChannelJoinEventTest, TheJoinersShareCountIsReadOnThePoolNotTheEventThread) {
  // The database and the pool are declared before the bench, so they outlive the runtime that
  // later holds an authority built on them.
  testing::AccountDatabase db;
  BlockingPool pool{1};
  MembershipBench b;
  const SessionHandle alice = b.member();
  auto source = std::make_shared<ThreadNotingShareSource>(ShareFigures{.files = 12, .bytes = 0});
  ASSERT_TRUE(b.sessions.registry->install_share_count_source(source));
  b.channels->join = MembershipBench::change("Lobby");

  // Without a pool nothing is read: the member enters with its login figure.
  ASSERT_EQ(b.run(400, alice, "lobby").completion, EventCompletion::Completed);
  EXPECT_TRUE(source->readers().empty());
  ASSERT_EQ(b.channels->join_calls.size(), 1U);
  EXPECT_EQ(b.channels->join_calls[0].member.shared_files, 0U);
  EXPECT_EQ(b.neighbours.shown_counts, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));

  auto authority = LoginAuthority::create(pool, db.database(), 1);
  ASSERT_TRUE(authority.has_value());
  // From here on the runtime has a pool to read on, so the second join asks the share source.
  b.runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*authority));
  ASSERT_EQ(b.run(400, alice, "lobby").completion, EventCompletion::Completed);
  ASSERT_EQ(b.channels->join_calls.size(), 2U);
  EXPECT_EQ(b.channels->join_calls[1].member.shared_files, 12U);
  EXPECT_EQ(b.neighbours.shown_counts.back(), 12U);
  const std::vector<std::thread::id> readers = source->readers();
  // Needed because none_of is true for an empty list and would pass even if nothing had been read.
  ASSERT_FALSE(readers.empty());
  EXPECT_TRUE(std::ranges::none_of(
      readers, [](std::thread::id reader) { return reader == std::this_thread::get_id(); }));
}

// A refusal the user can act on is answered with a 404 text, an encoding error with an empty list,
// and the rest end without an answer. A row with a text never looks at `empty`.
TEST(ChannelJoinEventTest, RefusalsAreToldAndFailuresEndUnanswered) {
  struct Case {
    ChannelError error;
    std::optional<std::string> text; // none: no answer, RuntimeFailure (unless `empty`)
    bool empty = false;              // answered with no frames, Completed
  };
  const std::vector<Case> cases = {
      {ChannelError::InvalidChannel, "Invalid channel name."},
      {ChannelError::DynamicCreateDenied, "You are not allowed to create channels."},
      {ChannelError::TooManyChannels, "Too many channels"},
      {ChannelError::ChannelFull, "Channel is full"},
      {ChannelError::PermissionDenied, "permission denied"},
      {ChannelError::StaleSession, std::nullopt},
      {ChannelError::Encoding, std::nullopt, true},
      {ChannelError::LockPoisoned, std::nullopt},
      {ChannelError::Storage, std::nullopt},
  };
  for (const Case& c : cases) {
    // The same error is raised either by the job lookup or by the join itself, and the outcome
    // must not depend on which.
    for (const bool from_job : {true, false}) {
      SCOPED_TRACE(std::string(error_debug(c.error)) + (from_job ? " from the job" : " from the join"));
      MembershipBench b;
      const SessionHandle alice = b.member();
      if (from_job) {
        b.list->join_job = std::unexpected(c.error);
      } else {
        b.channels->join = std::unexpected(c.error);
      }
      const Answered answered = b.run(400, alice, "lobby");
      if (c.text) {
        EXPECT_EQ(answered.completion, EventCompletion::Completed);
        EXPECT_EQ(answered.frames, (std::vector<DecodedFrame>{{404, *c.text}}));
      } else if (c.empty) {
        // A dropped reply would close the joiner's session over another member's name.
        EXPECT_EQ(answered.completion, EventCompletion::Completed);
        EXPECT_EQ(answered.frames, std::vector<DecodedFrame>{});
      } else {
        EXPECT_EQ(answered.completion, EventCompletion::RuntimeFailure);
        EXPECT_EQ(answered.frames, std::nullopt);
      }
      // An error from the job stops the event before the registry is asked to join.
      EXPECT_EQ(b.channels->join_calls.size(), from_job ? 0U : 1U);
      EXPECT_TRUE(b.neighbours.broadcasts.empty());
      EXPECT_TRUE(b.channels->delivered_batches.empty());
    }
  }
}

// An argument made of digits alone is looked up as an invitation, and a hit replaces the channel
// and skips the policy checks: "12" becomes "Secret". Without an invitation "12" is joined as an
// ordinary name with the checks on. The empty argument counts as no digits, and "1a" and "#12" are
// not looked up either.
TEST(ChannelJoinEventTest, AnAllDigitArgumentMayNameAnInvitedChannel) {
  struct Case {
    std::string argument;
    std::optional<std::string> invitation;
    bool recalled;
    std::string channel;
    bool policy_checks;
  };
  const std::vector<Case> cases = {
      {"12", "Secret", true, "Secret", false},
      {"12", std::nullopt, true, "12", true},
      {"0", "Secret", true, "Secret", false},
      {"", "Secret", false, "", true},
      {"1a", "Secret", false, "1a", true},
      {"#12", "Secret", false, "#12", true},
  };
  for (const Case& c : cases) {
    for (const bool prepend : {false, true}) {
      SCOPED_TRACE(c.argument + (prepend ? " with prependChannelHash" : ""));
      MembershipBench b;
      const SessionHandle alice = b.member();
      b.runtime.prepend_channel_hash->store(prepend);
      b.neighbours.invitation = c.invitation;
      b.channels->join = MembershipBench::change("X");
      (void)b.run(400, alice, c.argument);
      // Counts the lookups as well as the result, so an argument that isn't all digits must not
      // even ask.
      EXPECT_EQ(std::count(b.log->begin(), b.log->end(), "recall Alice"), c.recalled ? 1 : 0);
      ASSERT_EQ(b.channels->join_calls.size(), 1U);
      EXPECT_EQ(b.channels->join_calls[0].channel, c.channel);
      EXPECT_EQ(b.channels->join_calls[0].policy_checks, c.policy_checks);
      // The setting completes only names a join may create: never an invitation's.
      EXPECT_EQ(b.channels->join_calls[0].hash_prefix, prepend && c.policy_checks);
    }
  }
}

// Uses the real base class instead of the fake. The memo is filled under "ALICE" and asked for
// "alice", so a hit also shows that letter case is ignored.
TEST(ChannelJoinEventTest, TheDefaultRecallAsksTheRuntimesMemoAtTheCurrentTime) {
  const std::uint64_t now = unix_now().value();
  struct Case {
    const char* what;
    bool memo;
    std::uint64_t invited_at;
    std::optional<std::string> recalled;
  };
  const Case cases[] = {
      {"invited a minute ago, under another case", true, now - 60, "Secret"},
      {"invited more than an hour ago", true, now - 2 * TimedNickMemo::kLifetimeSeconds, {}},
      {"no memo in the runtime", false, now, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRuntime runtime;
    if (c.memo) {
      runtime.invitation_memo = std::make_shared<TimedNickMemo>();
      runtime.invitation_memo->remember("ALICE", "Secret", c.invited_at);
    }
    EXPECT_EQ(ChannelMembershipNeighbours{}.recall_invitation(runtime, "alice"), c.recalled);
  }
}

// Access is looked up for the User level alone, whether or not the change is relayed. The
// broadcast needs both member_changed and link_relay; the share count follows member_changed by
// itself.
TEST(ChannelJoinEventTest, TheLinkBroadcastCarriesAUsersRightsOnly) {
  struct Case {
    UserLevel level;
    bool member_changed;
    bool link_relay;
    bool broadcast;
    bool access_asked;
  };
  const std::vector<Case> cases = {
      {UserLevel::User, true, true, true, true},
      {UserLevel::Moderator, true, true, true, false},
      {UserLevel::Leech, true, true, true, false},
      {UserLevel::User, false, true, false, true},
      {UserLevel::User, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(user_level_number(c.level));
    MembershipBench b;
    const SessionHandle alice = b.member(c.level);
    // The fake grants both rights at every level, so a false in the broadcast can come from the
    // level alone.
    b.channels->access = {.operator_rights = true, .listed_operator = true};
    b.channels->join = MembershipBench::change("Lobby", c.member_changed, c.link_relay);
    (void)b.run(400, alice, "lobby");
    const bool user = c.level == UserLevel::User;
    if (c.broadcast) {
      EXPECT_EQ(b.neighbours.broadcasts,
                (std::vector<ChannelLinkBroadcast>{{"Alice", "Lobby", true, user, user}}));
    } else {
      EXPECT_TRUE(b.neighbours.broadcasts.empty());
    }
    EXPECT_EQ(std::count_if(b.log->begin(), b.log->end(),
                            [](const std::string& s) { return s.starts_with("access"); }),
              c.access_asked ? 1 : 0);
    EXPECT_EQ(std::count(b.log->begin(), b.log->end(), "share count"), c.member_changed ? 1 : 0);
  }
}

// While the session is in tracked_sessions, a join is stored for later and answered with an empty
// list. The registry is not asked to join.
TEST(ChannelJoinEventTest, AJoinWhileTheFirstShareListRegistersWaitsInTheDeferredList) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  b.neighbours.invitation = "Secret";
  {
    // The lock ends with this block, before the joins run, so the executor can take the same
    // mutex.
    const std::lock_guard lock(b.runtime.tracked_sessions->mutex);
    b.runtime.tracked_sessions->sessions.insert(alice);
  }
  b.channels->join = MembershipBench::change("X");
  const Answered first = b.run(400, alice, "lobby");
  const Answered second = b.run(400, alice, "12"); // the invitation is resolved first

  EXPECT_EQ(first.completion, EventCompletion::Completed);
  EXPECT_EQ(first.frames, std::vector<DecodedFrame>{});
  EXPECT_EQ(second.frames, std::vector<DecodedFrame>{});
  EXPECT_TRUE(b.channels->join_calls.empty());
  const std::lock_guard lock(b.runtime.deferred_autojoins->mutex);
  // Kept in the order of arrival, with "12" already turned into "Secret". If nothing was deferred,
  // the index operator adds an empty entry and the comparison fails.
  EXPECT_EQ(b.runtime.deferred_autojoins->entries[alice], (std::vector<std::string>{"lobby", "Secret"}));
}

TEST(ChannelJoinEventTest, AClosedSessionJoinsNothing) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  ASSERT_TRUE(b.sessions.reg().end_session(alice, false).has_value());
  const Answered answered = b.run(400, alice, "lobby");
  EXPECT_EQ(answered.completion, EventCompletion::RuntimeFailure);
  EXPECT_EQ(answered.frames, std::nullopt);
  // Not even the job lookup or the invitation is tried for a session that has ended.
  EXPECT_TRUE(b.log->empty());
}

// The members learn of the change whether the requester reads the answer, reads it in
// the older form, or is gone.
TEST(ChannelMembershipEventTest, MembersAreToldWhateverBecameOfTheRequester) {
  for (const std::uint16_t type : {400, 401}) {
    for (const ReplyForm form : {ReplyForm::Membership, ReplyForm::Blocks, ReplyForm::Gone}) {
      SCOPED_TRACE(::testing::Message() << type << " form " << static_cast<int>(form));
      std::vector<std::string> lines;
      // Declared after `lines`, so the callback is removed before the vector it writes to is
      // destroyed.
      const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
      MembershipBench b;
      const SessionHandle alice = b.member();
      b.channels->join = MembershipBench::change("Lobby");
      b.channels->leave = MembershipBench::change("Lobby");
      // The fake delivery reports one notice lost to a full queue. That has to show up as the
      // diagnostic line below, and must not turn the completion into a failure.
      b.channels->counts = {.attempted = 1, .failed = 1, .queue_full = 1, .closed = 0};
      const Answered answered = b.run(type, alice, "lobby", form);
      EXPECT_EQ(answered.completion, EventCompletion::Completed);
      if (form != ReplyForm::Gone) {
        EXPECT_EQ(answered.frames, (std::vector<DecodedFrame>{{405, "Lobby"}}));
      }
      // One batch in each form: with the requester gone nobody calls release(), yet the notices
      // are still delivered, and in the other forms they are not sent twice.
      ASSERT_EQ(b.channels->delivered_batches.size(), 1U);
      EXPECT_EQ(b.channels->delivered_batches[0].notifications.size(), 1U);
      EXPECT_EQ(lines, (std::vector<std::string>{"OPENNAP_CHANNEL_NOTIFICATION_DROPPED "
                                                 "command=channel-membership attempted=1 "
                                                 "failed=1 queue_full=1 closed=0\n"}));
    }
  }
}

// A part involves neither the access lookup nor the share count. "force enter" stands before
// "frames read" because run() reads the reply after the executor has finished, so this log cannot
// tell whether the answer was sent before the re-check; the next test does.
TEST(ChannelPartEventTest, APartTellsLinkedServersThenAnswersThenReChecksTheForcedChannel) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  b.channels->leave = MembershipBench::change("Lobby");

  const Answered answered = b.run(401, alice, "lobby");

  EXPECT_EQ(answered.completion, EventCompletion::Completed);
  EXPECT_EQ(*b.log, (std::vector<std::string>{"part job lobby", "leave", "broadcast",
                                              "force enter Lobby", "frames read", "notices"}));
  ASSERT_EQ(b.channels->leave_calls.size(), 1U);
  EXPECT_EQ(b.channels->leave_calls[0].session, alice);
  EXPECT_EQ(b.channels->leave_calls[0].channel, "lobby");
  EXPECT_EQ(b.neighbours.broadcasts,
            (std::vector<ChannelLinkBroadcast>{{"Alice", "Lobby", false, false, false}}));
}

// With the plain reply the notices go out during the executor's run, not on a later release().
// Their place ahead of "force enter" shows that the answer did not wait for the re-check.
TEST(ChannelPartEventTest, TheAnswerPrecedesTheReCheckWithThePlainReply) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  b.channels->leave = MembershipBench::change("Lobby");
  (void)b.run(401, alice, "lobby", ReplyForm::Blocks);
  EXPECT_EQ(*b.log, (std::vector<std::string>{"part job lobby", "leave", "broadcast", "notices",
                                              "force enter Lobby"}));
}

// The re-check follows member_changed alone, while the broadcast also needs link_relay. In the
// second case the member has left but the channel isn't relayed, so there is a re-check and no
// broadcast.
TEST(ChannelPartEventTest, OnlyARemovedMembershipIsRelayedAndReChecked) {
  struct Case {
    bool member_changed;
    bool link_relay;
    bool broadcast;
    bool re_check;
  };
  for (const Case& c : std::vector<Case>{{true, true, true, true},
                                         {true, false, false, true},
                                         {false, true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.member_changed << c.link_relay);
    MembershipBench b;
    const SessionHandle alice = b.member();
    b.channels->leave = MembershipBench::change("Lobby", c.member_changed, c.link_relay);
    const Answered answered = b.run(401, alice, "lobby");
    EXPECT_EQ(answered.completion, EventCompletion::Completed);
    EXPECT_EQ(b.neighbours.broadcasts.size(), c.broadcast ? 1U : 0U);
    EXPECT_EQ(b.neighbours.re_checks.size(), c.re_check ? 1U : 0U);
  }
}

// As with a join, an encoding error completes with an empty list instead of no answer. Nothing is
// relayed or re-checked, although the error comes from the leave step itself.
TEST(ChannelPartEventTest, AnUnencodableAcknowledgementIsAnsweredEmptyAndKeepsTheSession) {
  MembershipBench b;
  const SessionHandle alice = b.member();
  b.channels->leave = std::unexpected(ChannelError::Encoding);
  const Answered answered = b.run(401, alice, "lobby");
  EXPECT_EQ(answered.completion, EventCompletion::Completed);
  EXPECT_EQ(answered.frames, std::vector<DecodedFrame>{});
  EXPECT_TRUE(b.neighbours.broadcasts.empty());
  EXPECT_TRUE(b.neighbours.re_checks.empty());
}

// Unlike a join, a part sends no 404 text: InvalidChannel and PermissionDenied end in
// RuntimeFailure just as a storage error does.
TEST(ChannelPartEventTest, EveryErrorEndsThePartUnanswered) {
  for (const ChannelError error : {ChannelError::InvalidChannel, ChannelError::PermissionDenied,
                                   ChannelError::LockPoisoned, ChannelError::Storage}) {
    // Raised from the job lookup or from the leave itself, with the same result required of both.
    for (const bool from_job : {true, false}) {
      SCOPED_TRACE(std::string(error_debug(error)) + (from_job ? " from the job" : " from the part"));
      MembershipBench b;
      const SessionHandle alice = b.member();
      if (from_job) {
        b.list->part_job = std::unexpected(error);
      } else {
        b.channels->leave = std::unexpected(error);
      }
      const Answered answered = b.run(401, alice, "lobby");
      EXPECT_EQ(answered.completion, EventCompletion::RuntimeFailure);
      EXPECT_EQ(answered.frames, std::nullopt);
      EXPECT_TRUE(b.neighbours.broadcasts.empty());
      EXPECT_TRUE(b.neighbours.re_checks.empty());
    }
  }
}

} // namespace
} // namespace kestrum::testing
