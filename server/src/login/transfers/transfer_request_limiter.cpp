/*
 * Decides for each transfer request whether it passes or gets the configured verdict. check turns
 * one settings snapshot into a window, a block length and a ready-made refusal, then finds or adds
 * the name's entry and moves it between counting and blocked under the mutex. There is no timer:
 * an ended block or an expired window takes effect when a later call compares it with the clock.
 */
#include "login/transfers/transfer_request_limiter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "registry/session_record.hpp"

namespace kestrum {
namespace {

std::chrono::seconds block_unit_length(TransferRequestBlockUnit unit) noexcept {
  switch (unit) {
  case TransferRequestBlockUnit::Minutes:
    return std::chrono::seconds{60};
  case TransferRequestBlockUnit::Hours:
    return std::chrono::seconds{3'600};
  case TransferRequestBlockUnit::Days:
    return std::chrono::seconds{86'400};
  }
  return std::chrono::seconds{60};
}

TransferFloodKind method_verdict(TransferRequestBlockMethod method) noexcept {
  switch (method) {
  case TransferRequestBlockMethod::Block:
    return TransferFloodKind::Blocked;
  case TransferRequestBlockMethod::Leech:
    return TransferFloodKind::Demote;
  case TransferRequestBlockMethod::Ban:
    return TransferFloodKind::Ban;
  }
  return TransferFloodKind::Blocked;
}

} // namespace

TransferRequestLimiter::TransferRequestLimiter(LockedCell<TransferRequestLimit> settings,
                                               Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

void TransferRequestLimiter::sweep_locked(std::chrono::steady_clock::time_point now,
                                          std::chrono::seconds window) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    return !entry.blocked_until && now - entry.window_start >= window;
  });
  // The next full scan waits until the map has doubled, but never comes below 1024 names: 300
  // survivors give 1024, 900 give 1800.
  sweep_at_ = std::max(kFirstSweepSize, entries_.size() * 2);
}

TransferFloodVerdict TransferRequestLimiter::check(std::string_view sender_nick, bool exempt,
                                                   bool count) {
  const TransferRequestLimit settings = settings_.read();
  if (!settings.enabled) {
    return {};
  }
  const std::chrono::seconds window{std::uint64_t{settings.window_minutes} * 60};
  const auto block = block_unit_length(settings.block_unit) * settings.block_duration;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const TransferFloodVerdict refused{method_verdict(settings.block_method), settings.ban_minutes};

  const std::lock_guard lock(mutex_);
  std::string key = nick_key(sender_nick);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // The sweep runs before the new name goes in, and found is then set from emplace, so no
    // iterator from before the erasure is used.
    if (entries_.size() >= sweep_at_) {
      sweep_locked(now, window);
    }
    found = entries_.emplace(std::move(key), Entry{now, std::nullopt, 0}).first;
  }
  Entry& entry = found->second;
  auto restart_window = [&entry, now] {
    entry.window_start = now;
    entry.count = 0;
  };
  auto count_one = [&entry] {
    // Exempt requests are counted past the configured limit, so the counter stops at its maximum
    // instead of wrapping to 0.
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) {
      ++entry.count;
    }
  };
  // An exempt request leaves a running block in place, but its count weighs on later ones: with a
  // limit of 3, three exempt counted requests make the next ordinary counted one in that window
  // start a block.
  if (exempt) {
    if (now - entry.window_start >= window) {
      restart_window();
    }
    if (count) {
      count_one();
    }
    return {};
  }
  if (entry.blocked_until) {
    if (now < *entry.blocked_until) {
      return refused;
    }
    entry.blocked_until.reset();
    // The count still stands at the limit from before the block; without the restart, a block
    // shorter than the window would be followed at once by another.
    restart_window();
  } else if (now - entry.window_start >= window) {
    restart_window();
  }
  if (!count) {
    return {};
  }
  // With a limit of 3, the first three requests raise the count from 0 to 3; the fourth finds 3 <
  // 3 false and starts the block.
  if (entry.count < settings.count) {
    count_one();
    return {};
  }
  entry.blocked_until = now + block;
  return refused;
}

std::size_t TransferRequestLimiter::entry_count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kestrum
