#pragma once

// The members of one channel grouped by the event loop their sessions live on, as a line
// to the channel hands them to that loop (channels/registry/channel_remote_line.hpp).
// A list is immutable once made and shared by the parts that deliver to it; the channel
// keeps the lists of its last line with what that line found, which the next line
// checks against its members in one pass.

#include <cstddef>
#include <memory>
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
};

} // namespace kestrum
