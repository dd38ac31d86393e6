/*
 * Sorts requests into waiting queues and draws rounds from them by weight. place fills the lanes,
 * form_round empties them in strict priority, and answer_if_stale runs as a request leaves its
 * queue, so whether its session is current is judged then and not on arrival. The rule shared by
 * place and form_round is that a session stands in session_round_ once while its queue in
 * per_session_ holds requests.
 */
#include "shares/writer/share_writer_scheduler.hpp"

#include <limits>
#include <utility>

namespace kestrum {

bool answer_if_stale(ShareWriterRequest& request, const ShareSessionTable& sessions) {
  if (!share_writer_checks_staleness(request.command)) {
    return false;
  }
  const std::optional<SessionHandle> session = share_writer_session(request.command);
  if (session && sessions.is_session_current(*session)) {
    return false;
  }
  answer_share_writer_request(request, ShareWriterReply{ShareWriterReply::Kind::Stale, {}});
  return true;
}

void ShareWriterScheduler::place(ShareWriterRequest request) {
  switch (share_writer_lane(request.command)) {
  case ShareWriterLane::Held:
    held_ = std::move(request);
    return;
  case ShareWriterLane::Control:
    control_.push_back(std::move(request));
    return;
  case ShareWriterLane::Background:
    background_.push_back(std::move(request));
    return;
  case ShareWriterLane::PerSession: {
    const SessionHandle session = share_writer_session(request.command).value_or(SessionHandle{});
    std::deque<ShareWriterRequest>& queue = per_session_[session];
    // This must be tested before the push below: it keeps a session from entering the round twice
    // and getting two turns in each pass.
    if (queue.empty()) {
      session_round_.push_back(session);
    }
    queue.push_back(std::move(request));
    return;
  }
  }
}

std::optional<ShareWriterRequest> ShareWriterScheduler::take_held() {
  // A plain move would leave held_ engaged with a moved-from request, and has_held would still be
  // true.
  return std::exchange(held_, std::nullopt);
}

bool ShareWriterScheduler::idle() const noexcept {
  return control_.empty() && session_round_.empty() && background_.empty();
}

std::vector<ShareWriterRequest>
ShareWriterScheduler::form_round(std::uint64_t budget, const ShareSessionTable& sessions) {
  std::vector<ShareWriterRequest> round;
  std::uint64_t weight = 0;
  auto take = [&](ShareWriterRequest request) {
    if (answer_if_stale(request, sessions)) {
      return;
    }
    const std::uint64_t added = share_writer_weight(request.command);
    weight = weight > std::numeric_limits<std::uint64_t>::max() - added
                 ? std::numeric_limits<std::uint64_t>::max()
                 : weight + added;
    round.push_back(std::move(request));
  };
  auto from_queue = [&](std::deque<ShareWriterRequest>& queue) {
    // The weight is tested before a request is taken: with a budget of 1500, two requests of 1000
    // both join for a total of 2000, and a budget of 0 takes none.
    while (!queue.empty() && weight < budget) {
      ShareWriterRequest request = std::move(queue.front());
      queue.pop_front();
      take(std::move(request));
    }
  };

  // If the chosen source holds only stale requests, the round comes back empty although lower
  // sources may still have work, so an empty round does not mean idle.
  if (!control_.empty()) {
    from_queue(control_);
  } else if (!session_round_.empty()) {
    while (!session_round_.empty() && weight < budget) {
      const SessionHandle session = session_round_.front();
      session_round_.pop_front();
      auto found = per_session_.find(session);
      if (found == per_session_.end() || found->second.empty()) {
        per_session_.erase(session);
        continue;
      }
      ShareWriterRequest request = std::move(found->second.front());
      found->second.pop_front();
      if (found->second.empty()) {
        per_session_.erase(found);
      } else {
        session_round_.push_back(session);
      }
      take(std::move(request));
    }
  } else {
    from_queue(background_);
  }
  return round;
}

void ShareWriterScheduler::clear() noexcept {
  held_.reset();
  control_.clear();
  session_round_.clear();
  per_session_.clear();
  background_.clear();
}

} // namespace kestrum
