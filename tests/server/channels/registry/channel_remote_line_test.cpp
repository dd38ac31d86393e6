// A channel line handed to the loops that hold its members: which members the sender
// keeps, what each loop's part delivers, that the sender's later frames to a member of
// that loop come after the line whichever path they take (in a long burst too, which is
// handed over in pieces before the sender's turn ends), and that the member lists follow
// the channel's members.

#include "channels/registry/channel_remote_line.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "async/loop_wake_queue.hpp"
#include "channels/records/channel.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using protocol::SharedBytes;

// Runs `work` on `loop` and waits for its result.
template <class F> auto run_on(EventLoop& loop, F work) {
  std::promise<decltype(work())> done;
  asio::post(loop.executor(), [&] {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      done.set_value();
    } else {
      done.set_value(work());
    }
  });
  return done.get_future().get();
}

// A member whose session lives on `loop`: its outbox is made there, as a session makes
// its own.
struct LoopMember {
  ChannelMember member;
  std::optional<BudgetedReceiver> receiver;
};

LoopMember member_on(EventLoop& loop, bool utf8) {
  return run_on(loop, [&] {
    auto [sender, receiver] = make_session_outbox(loop.executor(), 64 * 1024);
    LoopMember made;
    made.member.outbox = std::move(sender);
    made.member.control = make_close_signal().first;
    made.member.utf8 = utf8;
    made.member.loop = made.member.outbox.home_loop();
    made.receiver.emplace(std::move(receiver));
    return made;
  });
}

// Every frame the member's outbox holds, in order.
std::vector<std::string> taken(LoopMember& member) {
  std::vector<std::string> frames;
  while (std::optional<OutboxMessage> message = member.receiver->try_recv()) {
    for (const SharedBytes& frame : message->frames) {
      frames.emplace_back(frame.view());
    }
  }
  return frames;
}

class RemoteLineTest : public ::testing::Test {
protected:
  RemoteLineTest() {
    for (EventLoop* loop : {&a_, &b_, &c_}) {
      EXPECT_TRUE(loop->start());
    }
  }
  ~RemoteLineTest() override {
    for (EventLoop* loop : {&a_, &b_, &c_}) {
      loop->stop();
      loop->join();
    }
    for (EventLoop* loop : {&a_, &b_, &c_}) {
      loop->shut_down_context();
    }
  }

  // The members, in channel order: on loop b `on_b` of them (every third in UTF-8), then
  // `on_c` on loop c, then `on_a` on the sender's loop a.
  void add_members(std::size_t on_b, std::size_t on_c, std::size_t on_a) {
    for (std::size_t i = 0; i < on_b; ++i) {
      members_.push_back(member_on(b_, i % 3 == 0));
    }
    for (std::size_t i = 0; i < on_c; ++i) {
      members_.push_back(member_on(c_, false));
    }
    for (std::size_t i = 0; i < on_a; ++i) {
      members_.push_back(member_on(a_, false));
    }
  }

  std::vector<ChannelMember> channel_members() const {
    std::vector<ChannelMember> members;
    for (const LoopMember& member : members_) {
      members.push_back(member.member);
    }
    return members;
  }

  // Hands a line out on loop a, then lets every loop run what it was handed; the
  // indexes the sender keeps.
  std::vector<std::size_t> line(const SharedBytes (&frames)[2], std::size_t threshold = 8) {
    return line_on(a_, frames, threshold);
  }

  // The same, said on `sender`.
  std::vector<std::size_t> line_on(EventLoop& sender, const SharedBytes (&frames)[2],
                                   std::size_t threshold) {
    const std::vector<ChannelMember> members = channel_members();
    std::shared_ptr<const LoopMemberList> direct;
    run_on(sender, [&] {
      direct = hand_line_to_loops(members, lists_, frames, threshold, "KESTRUM_TEST_SKIPPED",
                                  "test-line");
    });
    settle(sender);
    return indexes_in(*direct);
  }

  // The indexes of the members `list` holds, in its order.
  std::vector<std::size_t> indexes_in(const LoopMemberList& list) const {
    std::vector<std::size_t> indexes;
    for (const LoopMemberList::Member& kept : list.members) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].member.outbox.outbox_identity() == kept.outbox.outbox_identity()) {
          indexes.push_back(i);
        }
      }
    }
    return indexes;
  }

  // The sending loop's turn has ended (its parked hand-overs went out) and every loop ran
  // what it was handed. What a handler posts to its own loop joins the loop's queue only
  // when the handler returns, after run_on's caller may already have posted its next empty
  // turn: the second empty turn on the sender comes after the flush.
  void settle(EventLoop& sender) {
    run_on(sender, [] {});
    run_on(sender, [] {});
    for (EventLoop* loop : {&a_, &b_, &c_}) {
      run_on(*loop, [] {});
    }
  }
  void settle() { settle(a_); }

  EventLoop a_{0};
  EventLoop b_{1};
  EventLoop c_{2};
  std::vector<LoopMember> members_;
  LoopMemberLists lists_;
};

SharedBytes text(const char* bytes) { return SharedBytes::copy_of(bytes); }

// One frame sent straight to an outbox, as any other delivery from the current loop.
OutboxSendStatus send_text(const BudgetedSender& outbox, const char* bytes) {
  OutboxMessage message;
  message.frames.push_back(text(bytes));
  return try_send_within_byte_budget(outbox, std::move(message)).status;
}

TEST_F(RemoteLineTest, LoopsWithEnoughMembersGetTheLineFromTheirOwnPart) {
  add_members(10, 3, 4);
  const SharedBytes frames[2] = {text("cp932 line"), text("utf8 line")};
  const std::vector<std::size_t> direct = line(frames);

  // Loop c's three members are below the threshold, and loop a is the sender's own: the
  // sender fills those itself, in channel order.
  const std::vector<std::size_t> expected_direct = {10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(direct, expected_direct);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> got = taken(members_[i]);
    if (i < 10) {
      EXPECT_EQ(got, std::vector<std::string>{i % 3 == 0 ? "utf8 line" : "cp932 line"});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(RemoteLineTest, LaterFramesFromTheSendersLoopComeAfterTheLine) {
  add_members(9, 0, 0);
  const std::vector<ChannelMember> members = channel_members();
  const SharedBytes frames[2] = {text("line"), text("line")};
  for (int round = 0; round < 20; ++round) {
    // In the same turn as the line, so its part has not run yet: the frame sent straight
    // to a member of loop b must still come after it there.
    run_on(a_, [&] {
      (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
      EXPECT_EQ(send_text(members_[4].member.outbox, "next"), OutboxSendStatus::Sent);
    });
    settle();
    EXPECT_EQ(taken(members_[4]), (std::vector<std::string>{"line", "next"}));
    EXPECT_EQ(taken(members_[5]), std::vector<std::string>{"line"});
  }
  // With nothing in flight any more, a frame goes straight in.
  run_on(a_, [&] {
    EXPECT_EQ(send_text(members_[4].member.outbox, "alone"), OutboxSendStatus::Sent);
  });
  EXPECT_EQ(taken(members_[4]), std::vector<std::string>{"alone"});
}

// A burst of lines in one turn is handed over in pieces of a few dozen: at every length
// around the piece boundaries, each member of the other loop gets every line once, and a
// frame sent straight after each line still comes after it.
TEST_F(RemoteLineTest, ABurstKeepsEachMembersOrderAcrossItsHandOvers) {
  add_members(9, 0, 0);
  const std::vector<ChannelMember> members = channel_members();
  constexpr std::size_t kRun = LoopWakeQueue::kOrderedHandOverRun;
  for (const std::size_t burst : {kRun - 1, kRun, kRun + 1, 2 * kRun, 2 * kRun + 1, 3 * kRun + 7}) {
    SCOPED_TRACE(burst);
    std::vector<std::string> lines;
    std::vector<std::string> member_four;
    run_on(a_, [&] {
      for (std::size_t i = 0; i < burst; ++i) {
        lines.push_back("line " + std::to_string(i));
        const SharedBytes frames[2] = {SharedBytes::copy_of(lines.back()),
                                       SharedBytes::copy_of(lines.back())};
        (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
        const std::string next = "next " + std::to_string(i);
        OutboxMessage message;
        message.frames.push_back(SharedBytes::copy_of(next));
        EXPECT_EQ(try_send_within_byte_budget(members_[4].member.outbox, std::move(message)).status,
                  OutboxSendStatus::Sent);
        member_four.push_back(lines.back());
        member_four.push_back(next);
      }
    });
    settle();
    for (std::size_t i = 0; i < members_.size(); ++i) {
      EXPECT_EQ(taken(members_[i]), i == 4 ? member_four : lines) << "member " << i;
    }
  }
}

// The loops that hold members start on a burst's lines while the sender's turn goes on.
TEST_F(RemoteLineTest, TheOtherLoopsGetAFewDozenLinesBeforeTheSendersTurnEnds) {
  add_members(9, 0, 0);
  const std::vector<ChannelMember> members = channel_members();
  const SharedBytes frames[2] = {text("line"), text("line")};
  constexpr std::size_t kRun = LoopWakeQueue::kOrderedHandOverRun;
  std::size_t arrived = 0;
  run_on(a_, [&] {
    for (std::size_t i = 0; i < kRun; ++i) {
      (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
    }
    // Still in the sender's turn: look on loop b until the lines are there.
    for (int look = 0; look < 10000 && arrived < kRun; ++look) {
      run_on(b_, [&] { arrived += taken(members_[0]).size(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(arrived, kRun) << "the parts waited for the sender's turn to end";
  settle();
}

TEST_F(RemoteLineTest, AFrameHeldBehindTheLineForAnOutboxThatClosesGivesItsRoomBack) {
  add_members(9, 0, 0);
  const std::vector<ChannelMember> members = channel_members();
  const SharedBytes frames[2] = {text("line"), text("line")};
  const BudgetedSender closing = members_[4].member.outbox;
  run_on(a_, [&] {
    (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
    EXPECT_EQ(send_text(closing, "next"), OutboxSendStatus::Sent);
    EXPECT_GT(closing.budget()->used(), 0u);
    // The session ends before the held frame reaches its outbox.
    members_[4].receiver.reset();
  });
  settle();
  EXPECT_EQ(closing.budget()->used(), 0u);
  // An outbox already closed is refused at once, line in flight or not.
  run_on(a_, [&] {
    (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
    EXPECT_EQ(send_text(closing, "late"), OutboxSendStatus::Closed);
  });
  settle();
}

TEST_F(RemoteLineTest, TheMemberListIsKeptUntilTheMembersChange) {
  add_members(9, 0, 0);
  const SharedBytes frames[2] = {text("line"), text("line")};
  (void)line(frames);
  ASSERT_EQ(lists_.lists.size(), 1u);
  const LoopMemberList* first = lists_.lists[0].get();
  const LoopMemberList* first_direct = lists_.direct.get();
  (void)line(frames);
  EXPECT_EQ(lists_.lists[0].get(), first);
  EXPECT_EQ(lists_.direct.get(), first_direct);

  // A member who left, then one whose encoding changed: each makes a new list, and the
  // line reaches exactly the members there are.
  members_.erase(members_.begin() + 2);
  (void)line(frames);
  EXPECT_NE(lists_.lists[0].get(), first);
  EXPECT_EQ(lists_.lists[0]->members.size(), 8u);
  const LoopMemberList* second = lists_.lists[0].get();
  members_[5].member.utf8 = !members_[5].member.utf8;
  EXPECT_TRUE(line(frames).empty());
  EXPECT_NE(lists_.lists[0].get(), second);
  for (LoopMember& member : members_) {
    EXPECT_EQ(taken(member).size(), 4u);
  }
}

// The kept decision holds only for the loop and threshold it was made on: lines said in
// turn on either loop, with the threshold changing, each reach every member exactly once,
// the sender's own loop (and a loop below the threshold) filled by the sender.
TEST_F(RemoteLineTest, TheDecisionFollowsTheSendingLoopAndTheThreshold) {
  add_members(9, 0, 9); // 0-8 on loop b, 9-17 on loop a
  std::vector<std::size_t> on_a(9);
  std::vector<std::size_t> on_b(9);
  std::vector<std::size_t> everyone(18);
  for (std::size_t i = 0; i < 18; ++i) {
    everyone[i] = i;
    (i < 9 ? on_b[i] : on_a[i - 9]) = i;
  }
  struct Line {
    EventLoop* sender;
    std::size_t threshold;
    std::vector<std::size_t> direct;
  };
  const Line lines[] = {
      {&a_, 8, on_a},      {&a_, 8, on_a},      {&b_, 8, on_b}, {&b_, 8, on_b},
      {&b_, 10, everyone}, {&a_, 10, everyone}, {&a_, 8, on_a}, {&b_, 9, on_b},
  };
  const SharedBytes frames[2] = {text("line"), text("line")};
  for (std::size_t round = 0; round < std::size(lines); ++round) {
    SCOPED_TRACE(round);
    const Line& said = lines[round];
    EXPECT_EQ(line_on(*said.sender, frames, said.threshold), said.direct);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const bool direct = std::ranges::find(said.direct, i) != said.direct.end();
      EXPECT_EQ(taken(members_[i]),
                direct ? std::vector<std::string>{} : std::vector<std::string>{"line"})
          << "member " << i;
    }
  }
}

// Until a loop has run its part, the part's outbox cost (its larger frame's) counts
// against the sender's room (async/loop_wake_queue.hpp).
TEST_F(RemoteLineTest, APartCountsAgainstTheSendersRoomUntilItHasRun) {
  add_members(9, 0, 0);
  const std::vector<ChannelMember> members = channel_members();
  const SharedBytes frames[2] = {text("short"), text("the longer one")};
  const std::uint64_t cost = outbox_one_frame_cost(frames[1].size());
  std::promise<void> open;
  std::promise<void> held;
  asio::post(b_.executor(), [&, gate = open.get_future()] {
    held.set_value();
    gate.wait();
  });
  held.get_future().wait();
  run_on(a_, [&] {
    (void)hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
    EXPECT_FALSE(a_.wake_queue().ordered_room(cost - 1));
    EXPECT_TRUE(a_.wake_queue().ordered_room(cost));
  });
  open.set_value();
  settle();
  run_on(a_, [&] { EXPECT_TRUE(a_.wake_queue().ordered_room(0)); });
  EXPECT_EQ(taken(members_[0]), std::vector<std::string>{"the longer one"});
}

TEST_F(RemoteLineTest, APartReportsTheMembersWhoseEncodingHadNoFrame) {
  add_members(9, 0, 0);
  testing::CapturedLines captured;
  const SharedBytes frames[2] = {text("cp932 line"), SharedBytes{}};
  (void)line(frames);
  // Members 0, 3 and 6 read UTF-8, which had no frame.
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_TEST_SKIPPED recipients=3\n"});
  EXPECT_TRUE(taken(members_[0]).empty());
  EXPECT_EQ(taken(members_[1]), std::vector<std::string>{"cp932 line"});
}

TEST_F(RemoteLineTest, OffEveryLoopTheSenderKeepsEveryMember) {
  add_members(9, 9, 0);
  const std::vector<ChannelMember> members = channel_members();
  const SharedBytes frames[2] = {text("line"), text("line")};
  const std::shared_ptr<const LoopMemberList> direct =
      hand_line_to_loops(members, lists_, frames, 8, "KESTRUM_TEST_SKIPPED", "test-line");
  EXPECT_EQ(direct->members.size(), members.size());
  EXPECT_TRUE(lists_.lists.empty());
}

} // namespace
} // namespace kestrum
