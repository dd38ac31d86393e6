#pragma once

// The answers a logged-in session is still forwarding while it goes on with its other
// frames: the frame streams of its share requests (searches, browses, finds,
// submissions) whose ends have not come yet. A search that linked servers or guild peers
// answer too waits up to 90 s for them; the session meanwhile handles its user's private
// messages, whois, joins, channel lines and pings, and writes everything sent to him.
//
// Each kind of request has a lane (AnswerLane). A lane keeps its streams in the order
// the requests came and forwards its front one only: the answers of two searches never
// mix, and each 202 still ends the results before it, whatever the other servers do. A
// browse goes on beside a search, and a search beside a browse (a browse's lines and its
// 213 name the user browsed). Together the lanes hold at most kMostPendingAnswers
// streams; a session with that many waits before it takes another share request
// (answer_forwarding.hpp).
//
// Owned by the session's task; not thread-safe. Each stream rings the bell given with it
// when a frame or its end comes. Holds no memory while empty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/wake_bell.hpp"
#include "runtime/session_frame_stream.hpp"

namespace kestrum {

enum class AnswerLane : std::uint8_t { Search, Browse, Find, Submission };

// The lane of a request's answer by the request's message type: 200 Search, 211 Browse,
// 9274 (a find) Find, anything else Submission.
[[nodiscard]] AnswerLane answer_lane_of(std::uint16_t request_type) noexcept;

inline constexpr std::size_t kMostPendingAnswers = 8;

class AnswerLanes {
public:
  // Puts `stream` behind the other streams of `lane`; it rings `bell` from now on.
  void park(AnswerLane lane, FrameStreamReceiver stream, std::shared_ptr<WakeBell> bell);

  [[nodiscard]] std::size_t pending() const noexcept { return answers_.size(); }
  // Whether `lane` holds a stream, whose answer must come first.
  [[nodiscard]] bool busy(AnswerLane lane) const noexcept;
  [[nodiscard]] bool empty() const noexcept { return answers_.empty(); }

  // The frames ready at the front of the first lane that has any, joined into one block
  // of at most `most_bytes` (a larger frame comes alone); fronts that ended are let go on
  // the way, so the stream behind one becomes its lane's front. None when no front has a
  // frame ready.
  [[nodiscard]] std::optional<std::string> take_ready(std::size_t most_bytes);

  // Lets every stream go (the session ends): each sender sees its stream closed.
  void clear() noexcept;

private:
  struct Pending {
    AnswerLane lane;
    FrameStreamReceiver stream;
  };
  std::vector<Pending> answers_; // in the order parked
};

} // namespace kestrum
