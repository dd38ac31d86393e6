#include "extension/punch_tracker.hpp"

#include "core/diagnostic_line.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

void PunchTracker::drop_expired(Clock::time_point now) {
  while (!order_.empty()) {
    const auto& [added, token] = order_.front();
    const auto found = pending_.find(token);
    const bool stale = found == pending_.end() || found->second != added;
    if (!stale && now - added < kPunchTokenLifetime && pending_.size() <= kMaxPendingPunchTokens) {
      break;
    }
    if (!stale) {
      pending_.erase(found);
    }
    order_.pop_front();
  }
}

void PunchTracker::add(std::string token, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  pending_.insert_or_assign(token, now);
  order_.emplace_back(now, std::move(token));
  drop_expired(now);
  // Stale entries of re-added tokens are dropped here as well, so the order list stays
  // within a small multiple of the bound.
  if (order_.size() > 2 * kMaxPendingPunchTokens) {
    std::deque<std::pair<Clock::time_point, std::string>> kept;
    for (auto& entry : order_) {
      const auto found = pending_.find(entry.second);
      if (found != pending_.end() && found->second == entry.first) {
        kept.push_back(std::move(entry));
      }
    }
    order_ = std::move(kept);
  }
}

bool PunchTracker::take(std::string_view token, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  drop_expired(now);
  const auto found = pending_.find(token);
  if (found == pending_.end()) {
    return false;
  }
  pending_.erase(found);
  return true;
}

std::size_t PunchTracker::pending_count(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  drop_expired(now);
  return pending_.size();
}

protocol::Frame send_punch_request(PunchTracker& tracker, std::string token,
                                   const std::array<std::uint8_t, 4>& ipv4, std::uint16_t port,
                                   bool connect, PunchTracker::Clock::time_point now) {
  std::string payload = protocol::format_punch_command(token, ipv4, port, connect);
  tracker.add(std::move(token), now);
  DiagnosticLine("KESTRUM_XKP_PUNCH_SENT").emit();
  return protocol::Frame{wire(MessageType::XkpPunchRequest),
                         protocol::SharedBytes::copy_of(payload)};
}

PunchOutcome record_punch_result(PunchTracker& tracker, std::string_view payload,
                                 PunchTracker::Clock::time_point now) {
  const auto result = protocol::parse_punch_result(payload);
  if (!result.is_parsed() || result.value().name.find(' ') != std::string::npos) {
    return PunchOutcome::Ignored;
  }
  if (!tracker.take(result.value().name, now)) {
    return PunchOutcome::Ignored;
  }
  const bool ok = result.value().success;
  DiagnosticLine("KESTRUM_XKP_PUNCH_RESULT").field("result", ok ? "ok" : "fail").emit();
  return ok ? PunchOutcome::Ok : PunchOutcome::Fail;
}

} // namespace kestrum
