#pragma once

// The members of one channel grouped by the event loop their sessions live on, as a line
// to the channel hands them to that loop (channels/registry/channel_remote_line.hpp).
// A list is immutable once made and shared by the parts that deliver to it; the channel
// keeps the lists of its last line, which the next line checks against its members.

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

// One channel's lists, one for each loop that had a part of its own at the last line.
struct LoopMemberLists {
  std::vector<std::shared_ptr<const LoopMemberList>> lists;
};

} // namespace kestrum
