/*
 * Keeps the unfinished answer streams in one vector, in order of arrival, and derives each lane's
 * queue from it: a lane's front is its first entry. park appends, busy searches, and take_ready
 * reads the fronts and erases those that ended, which moves the lane's next stream up without
 * further bookkeeping.
 */
#include "session/answer_lanes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "protocol/frames/message_type.hpp"

namespace kestrum {

AnswerLane answer_lane_of(std::uint16_t request_type) noexcept {
  switch (request_type) {
  case protocol::wire(protocol::MessageType::Search):
    return AnswerLane::Search;
  case protocol::wire(protocol::MessageType::Browse):
    return AnswerLane::Browse;
  case protocol::wire(protocol::MessageType::XkpHashRequest):
    return AnswerLane::Find;
  default:
    return AnswerLane::Submission;
  }
}

void AnswerLanes::park(AnswerLane lane, FrameStreamReceiver stream, std::shared_ptr<WakeBell> bell) {
  stream.attach(std::move(bell));
  answers_.push_back(Pending{lane, std::move(stream)});
}

bool AnswerLanes::busy(AnswerLane lane) const noexcept {
  return std::ranges::any_of(answers_, [lane](const Pending& pending) { return pending.lane == lane; });
}

std::optional<std::string> AnswerLanes::take_ready(std::size_t most_bytes) {
  // Indexed by the AnswerLane value, so a fifth lane needs a larger array.
  std::array<bool, 4> front_seen{};
  for (std::size_t i = 0; i < answers_.size();) {
    const auto lane = static_cast<std::size_t>(answers_[i].lane);
    // With a search, a browse and a second search parked and the first search silent, the browse's
    // frames are returned and the second search is not read.
    if (front_seen[lane]) {
      ++i; // behind its lane's front
      continue;
    }
    std::string block;
    bool ended = false;
    // The size is tested between whole frames, so no frame is split.
    while (block.size() < most_bytes) {
      FrameStreamLook look = answers_[i].stream.try_next();
      if (look.kind == FrameStreamLook::Kind::Frame) {
        block.append(look.frame.view());
        continue;
      }
      ended = look.kind == FrameStreamLook::Kind::Ended;
      break;
    }
    if (ended) {
      // The next stream of the lane, further on, is its front now.
      answers_.erase(answers_.begin() + static_cast<std::ptrdiff_t>(i));
      if (answers_.empty()) {
        // The swap gives the buffer back; erase alone would keep the capacity.
        std::vector<Pending>().swap(answers_);
      }
    } else {
      front_seen[lane] = true;
      ++i;
    }
    if (!block.empty()) {
      return block;
    }
  }
  return std::nullopt;
}

void AnswerLanes::clear() noexcept { std::vector<Pending>().swap(answers_); }

} // namespace kestrum
