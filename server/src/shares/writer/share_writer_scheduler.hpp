#pragma once

// The share writer's scheduler: where queued requests wait until they join a round, and
// how a round is formed.
//
// Placing (share_writer_request.hpp gives each command's lane): a Shutdown goes to the
// held slot (replacing one already there); control commands to the back of the control
// queue; per-session commands to the back of their session's queue, the session joining
// the back of the session round when its queue was empty; RootUpdate Attach to the back
// of the background queue.
//
// Forming a round takes from one source only, the first that is not empty of: the
// control queue, the session round, the background queue. It takes one request at a
// time (from the session round: the front session's front request, the session going to
// the back of the round while it has more, so sessions alternate), answers a request
// whose session is not current Stale at once (it adds no weight), and adds the weight
// of the others, saturating. It stops once the weight has reached the budget or the
// source is empty; the request that reaches or passes the budget still belongs to the
// round.
//
// Used by the writer thread only.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/writer/share_session_table.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

class ShareWriterScheduler {
public:
  void place(ShareWriterRequest request);

  [[nodiscard]] bool has_held() const noexcept { return held_.has_value(); }
  [[nodiscard]] std::optional<ShareWriterRequest> take_held();
  // True when the control queue, the session round and the background queue are empty.
  [[nodiscard]] bool idle() const noexcept;

  [[nodiscard]] std::vector<ShareWriterRequest> form_round(std::uint64_t budget,
                                                           const ShareSessionTable& sessions);

  // Drops every waiting request unanswered.
  void clear() noexcept;

private:
  std::optional<ShareWriterRequest> held_;
  std::deque<ShareWriterRequest> control_;
  std::deque<SessionHandle> session_round_;
  std::unordered_map<SessionHandle, std::deque<ShareWriterRequest>, SessionHandleHash> per_session_;
  std::deque<ShareWriterRequest> background_;
};

// Answers `request` Stale when it is checked for staleness and its session is not
// current; true then (the request is done).
bool answer_if_stale(ShareWriterRequest& request, const ShareSessionTable& sessions);

} // namespace kestrum
