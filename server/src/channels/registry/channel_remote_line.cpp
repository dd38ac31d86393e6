#include "channels/registry/channel_remote_line.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "async/loop_wake_queue.hpp"
#include "channels/channel.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

// The line for the members of one loop, run on that loop.
class LinePart final : public LoopWakeQueue::OrderedNode {
public:
  LinePart(std::shared_ptr<const LoopMemberList> list, const protocol::SharedBytes (&frames)[2],
           std::string_view skipped_line, std::string_view drops_kind)
      : list_(std::move(list)), frames_{frames[0], frames[1]}, skipped_line_(skipped_line),
        drops_kind_(drops_kind) {}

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
    for (const LoopMemberList::Member& member : list_->members) {
      const protocol::SharedBytes& frame = local[member.utf8 ? 1 : 0];
      if (frame.empty()) {
        ++skipped;
        continue;
      }
      OutboxMessage message;
      message.frames.push_back(frame);
      offer_channel_notification(member.outbox, member.control, std::move(message), counts);
    }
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

// The list of `loop` in `lists`, made again when its members changed since.
std::shared_ptr<const LoopMemberList> current_list(LoopMemberLists& lists, LoopWakeQueue* loop,
                                                   const std::vector<ChannelMember>& members,
                                                   std::size_t count) {
  for (std::shared_ptr<const LoopMemberList>& kept : lists.lists) {
    if (kept->loop == loop) {
      if (!list_matches(*kept, loop, members, count)) {
        kept = make_list(loop, members, count);
      }
      return kept;
    }
  }
  return lists.lists.emplace_back(make_list(loop, members, count));
}

} // namespace

void hand_line_to_loops(const std::vector<ChannelMember>& members, LoopMemberLists& lists,
                        const protocol::SharedBytes (&frames)[2], std::size_t threshold,
                        std::string_view skipped_line, std::string_view drops_kind,
                        std::vector<std::size_t>& direct) {
  direct.clear();
  threshold = threshold == 0 ? 1 : threshold;
  LoopWakeQueue* const here = LoopWakeQueue::current();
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
  for (const ChannelMember& member : members) {
    if (LoopTally* tally = tally_of(member.loop)) {
      ++tally->count;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const LoopTally* tally = tally_of(members[i].loop);
    if (tally == nullptr || tally->count < threshold) {
      direct.push_back(i);
    }
  }
  for (std::size_t i = 0; i < loops; ++i) {
    if (tallies[i].count >= threshold) {
      LoopWakeQueue* const loop = tallies[i].loop;
      loop->send_ordered(new LinePart(current_list(lists, loop, members, tallies[i].count), frames,
                                      skipped_line, drops_kind));
    }
  }
}

} // namespace kestrum
