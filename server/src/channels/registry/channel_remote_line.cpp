#include "channels/registry/channel_remote_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "async/loop_wake_queue.hpp"
#include "channels/records/channel.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/frames/byte_block_cache.hpp"

namespace kestrum {
namespace {

// The line for the members of one loop, run on that loop.
class LinePart final : public LoopWakeQueue::OrderedNode {
public:
  LinePart(std::shared_ptr<const LoopMemberList> list, const protocol::SharedBytes (&frames)[2],
           std::string_view skipped_line, std::string_view drops_kind)
      : list_(std::move(list)), frames_{frames[0], frames[1]}, skipped_line_(skipped_line),
        drops_kind_(drops_kind) {}

  // Made on the sender's loop, freed here: blocks of the byte-block cache (see the
  // header).
  static void* operator new(std::size_t bytes) { return protocol::take_byte_block(bytes); }
  static void operator delete(void* part, std::size_t bytes) noexcept {
    protocol::give_byte_block(part, bytes);
  }

private:
  void run_ordered() noexcept override {
    ChannelDeliveryCounts counts;
    std::uint64_t skipped = 0;
    // One copy of each frame made here: this loop's messages share it, so its count
    // stays in this core's memory rather than in the sender's buffer.
    protocol::SharedBytes local[2];
    for (std::size_t i = 0; i < 2; ++i) {
      if (!frames_[i].empty()) {
        local[i] = protocol::SharedBytes::copy_of(frames_[i].view());
      }
    }
    fill_member_outboxes(*list_, local, counts, skipped);
    if (skipped > 0) {
      DiagnosticLine(skipped_line_).field("recipients", skipped).emit();
    }
    report_notification_drops(counts, drops_kind_);
    delete this;
  }

  // The loop is shutting down: nobody there is delivered any more.
  void discard_ordered() noexcept override { delete this; }

  std::shared_ptr<const LoopMemberList> list_;
  protocol::SharedBytes frames_[2];
  std::string_view skipped_line_;
  std::string_view drops_kind_;
};

// The members of one loop the line looks at, counted as it goes.
struct LoopTally {
  LoopWakeQueue* loop = nullptr;
  std::size_t count = 0;
};

// Whether `list` holds exactly the `count` members of `loop` in `members`, in order,
// with their encodings.
bool list_matches(const LoopMemberList& list, LoopWakeQueue* loop,
                  const std::vector<ChannelMember>& members, std::size_t count) {
  if (list.members.size() != count) {
    return false;
  }
  std::size_t next = 0;
  for (const ChannelMember& member : members) {
    if (member.loop != loop) {
      continue;
    }
    const LoopMemberList::Member& kept = list.members[next++];
    if (kept.outbox.outbox_identity() != member.outbox.outbox_identity() ||
        kept.utf8 != member.utf8) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const LoopMemberList> make_list(LoopWakeQueue* loop,
                                               const std::vector<ChannelMember>& members,
                                               std::size_t count) {
  auto list = std::make_shared<LoopMemberList>();
  list->loop = loop;
  list->members.reserve(count);
  for (const ChannelMember& member : members) {
    if (member.loop == loop) {
      list->members.push_back(LoopMemberList::Member{member.outbox, member.control, member.utf8});
    }
  }
  return list;
}

// The kept list of `loop` when it still holds its members, else a new one.
std::shared_ptr<const LoopMemberList>
list_for(const std::vector<std::shared_ptr<const LoopMemberList>>& kept, LoopWakeQueue* loop,
         const std::vector<ChannelMember>& members, std::size_t count) {
  for (const std::shared_ptr<const LoopMemberList>& list : kept) {
    if (list->loop == loop && list_matches(*list, loop, members, count)) {
      return list;
    }
  }
  return make_list(loop, members, count);
}

// Whether the members are those the last line found, on the loop and threshold it had:
// one pass over the members, whose records are large, so each is read once.
bool same_as_last_line(const LoopMemberLists& lists, const std::vector<ChannelMember>& members,
                       LoopWakeQueue* here, std::size_t threshold) {
  if (!lists.decided || lists.sender_loop != here || lists.threshold != threshold ||
      lists.seen.size() != members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const LoopMemberLists::Seen& seen = lists.seen[i];
    const ChannelMember& member = members[i];
    if (seen.outbox != member.outbox.outbox_identity() || seen.loop != member.loop ||
        seen.utf8 != member.utf8) {
      return false;
    }
  }
  return true;
}

// Decides again which members the sender fills and which loops get a part, keeping the
// lists that still hold their loop's members.
void decide(LoopMemberLists& lists, const std::vector<ChannelMember>& members,
            LoopWakeQueue* here, std::size_t threshold) {
  // A server has a loop per core, so a short table is enough; members of loops beyond
  // it are filled by the sender.
  std::array<LoopTally, 64> tallies{};
  std::size_t loops = 0;
  const auto tally_of = [&](LoopWakeQueue* loop) -> LoopTally* {
    if (here == nullptr || loop == nullptr || loop == here) {
      return nullptr;
    }
    for (std::size_t i = 0; i < loops; ++i) {
      if (tallies[i].loop == loop) {
        return &tallies[i];
      }
    }
    if (loops == tallies.size()) {
      return nullptr;
    }
    tallies[loops] = LoopTally{loop, 0};
    return &tallies[loops++];
  };
  lists.seen.clear();
  lists.seen.reserve(members.size());
  for (const ChannelMember& member : members) {
    lists.seen.push_back(
        LoopMemberLists::Seen{member.outbox.outbox_identity(), member.loop, member.utf8});
    if (LoopTally* tally = tally_of(member.loop)) {
      ++tally->count;
    }
  }
  auto direct = std::make_shared<LoopMemberList>();
  for (const ChannelMember& member : members) {
    const LoopTally* tally = tally_of(member.loop);
    if (tally == nullptr || tally->count < threshold) {
      direct->members.push_back(LoopMemberList::Member{member.outbox, member.control, member.utf8});
    }
  }
  lists.direct = std::move(direct);
  std::vector<std::shared_ptr<const LoopMemberList>> parts;
  for (std::size_t i = 0; i < loops; ++i) {
    if (tallies[i].count >= threshold) {
      parts.push_back(list_for(lists.lists, tallies[i].loop, members, tallies[i].count));
    }
  }
  lists.lists = std::move(parts);
  lists.sender_loop = here;
  lists.threshold = threshold;
  lists.decided = true;
}

} // namespace

std::shared_ptr<const LoopMemberList>
hand_line_to_loops(const std::vector<ChannelMember>& members, LoopMemberLists& lists,
                   const protocol::SharedBytes (&frames)[2], std::size_t threshold,
                   std::string_view skipped_line, std::string_view drops_kind) {
  threshold = threshold == 0 ? 1 : threshold;
  LoopWakeQueue* const here = LoopWakeQueue::current();
  if (!same_as_last_line(lists, members, here, threshold)) {
    decide(lists, members, here, threshold);
  }
  // What a part adds to each outbox it fills, the larger frame's message: the sender's
  // loop waits at its next pause while one loop lags too far behind (loop_wake_queue.hpp).
  const std::uint64_t weight = outbox_one_frame_cost(std::max(frames[0].size(), frames[1].size()));
  for (const std::shared_ptr<const LoopMemberList>& list : lists.lists) {
    list->loop->send_ordered(new LinePart(list, frames, skipped_line, drops_kind), weight);
  }
  return lists.direct;
}

void fill_member_outboxes(const LoopMemberList& list, const protocol::SharedBytes (&frames)[2],
                          ChannelDeliveryCounts& counts, std::uint64_t& skipped) {
  for (const LoopMemberList::Member& member : list.members) {
    const protocol::SharedBytes& frame = frames[member.utf8 ? 1 : 0];
    if (frame.empty()) {
      ++skipped;
      continue;
    }
    OutboxMessage message;
    message.frames.push_back(frame);
    offer_channel_notification(member.outbox, member.control, std::move(message), counts);
  }
}

} // namespace kestrum
