#pragma once

// The members of one channel grouped by the event loop their sessions live on, as a line
// to the channel hands them to that loop (channels/registry/channel_remote_line.hpp).
// A list is immutable once made and shared by the parts that deliver to it; the channel
// keeps the lists of its last line with what that line found, which the next line
// checks against its members in one pass.
//
// A line holds its channel's line mutex while it reads and writes these, beside the
// channel registry's shared lock (channels/registry/channel_registry_lock.hpp).

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "async/loop_wake_queue.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_outbox.hpp"

namespace kestrum {

// The members of one channel on one loop, in member order.
struct LoopMemberList {
  struct Member {
    BudgetedSender outbox;
    CloseSignalSender control;
    bool utf8 = false;
  };
  LoopWakeQueue* loop = nullptr;
  std::vector<Member> members;
};

// What the last line of one channel found and decided: each member's outbox, loop and
// encoding in member order, the loop it was said on and the threshold, then the list of
// the members the sender filled itself (its `loop` null) and the lists of the loops that
// had a part of their own. A line that finds the same members, on the same loop, reuses
// the decision whole.
struct LoopMemberLists {
  // A mutex of the channel's own that a copy of the channel does not share: a copy
  // starts with one of its own, unlocked.
  struct LineMutex {
    LineMutex() = default;
    LineMutex(const LineMutex&) noexcept {}
    LineMutex& operator=(const LineMutex&) noexcept { return *this; }
    std::mutex mutex;
  };
  struct Seen {
    const void* outbox = nullptr;
    LoopWakeQueue* loop = nullptr;
    bool utf8 = false;
  };
  std::vector<Seen> seen;
  LoopWakeQueue* sender_loop = nullptr;
  std::size_t threshold = 0;
  bool decided = false;
  std::shared_ptr<const LoopMemberList> direct;
  std::vector<std::shared_ptr<const LoopMemberList>> lists;
  // Where the channel's last few senders stood among its members, so that a line finds
  // its sender without a search through hundreds of members' records under the
  // channel's line mutex, which the channel's other senders wait for. Only a hint: a
  // line checks the handle there before it trusts it.
  std::array<std::size_t, 4> sender_positions{};
  std::size_t next_sender_position = 0;
  // Held by the channel's line (through the lists and its delivery) under the registry's
  // shared lock, so that two lines of one channel still go out one after the other.
  LineMutex line_mutex;
};

} // namespace kestrum
