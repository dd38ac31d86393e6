/*
 * Ends a hold by asking the writer: it sleeps, requests the expiry, and sleeps again for whatever
 * time the answer says remains. The writer's answer, not this task's clock, decides when the hold
 * is over. A failure is logged once and ends the loop without a retry.
 */
#include "shares/runtime/share_hold_task.hpp"

#include <chrono>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "core/saturating_duration.hpp"

namespace kestrum {
namespace {

void log_expiry_failure(const ShareError& error) {
  DiagnosticLine("KESTRUM_SHARE_TAKEOVER_EXPIRY_FAILED")
      .field("error_id", share_error_id(error))
      .emit();
}

// Now plus the wait (saturating); the nanoseconds are rounded up to whole milliseconds.
ShareClock::time_point after(const ShareClock& clock, const ShareHoldDuration& wait) {
  const ShareClock::time_point deadline =
      saturating_deadline(clock.now(), saturating_seconds(wait.seconds));
  // Rounding up keeps the sleep from falling short of the wait: 1 ns gives (1 + 999,999) /
  // 1,000,000 = 1 ms, 1,000,001 ns gives 2 ms, and 0 stays 0.
  return saturating_deadline(deadline, std::chrono::milliseconds((wait.nanoseconds + 999'999) /
                                                                 1'000'000));
}

} // namespace

boost::asio::awaitable<void> run_hold_task(ShareRuntimeHandle runtime, ShareHoldDuration hold,
                                           ShareOwnerKey owner, SessionHandle session) {
  ShareHoldDuration wait = hold;
  for (;;) {
    co_await runtime.clock->sleep_until(after(*runtime.clock, wait));
    // Read after the sleep because the flag may have been set meanwhile; no request is pushed
    // then.
    if (runtime.shared.shutdown->load()) {
      co_return;
    }
    auto answer = make_share_answer_slot<ShareExpireHoldAnswer>();
    auto receiver = push_share_request(runtime.writer, runtime.executor,
                                       share_command::ExpireHold{owner, answer, session});
    if (!receiver) {
      log_expiry_failure(receiver.error());
      co_return;
    }
    if (std::expected<void, ShareError> applied = co_await await_writer_reply(std::move(*receiver));
        !applied) {
      log_expiry_failure(applied.error());
      co_return;
    }
    // The reply only says that the request was applied; the outcome is in the slot, which is made
    // anew each round.
    const std::optional<ShareExpireHoldAnswer> expired = answer->take();
    if (!expired) {
      log_expiry_failure(ShareError(share_check_failure("expire-hold-answer-missing")));
      co_return;
    }
    const auto* still = std::get_if<ShareHoldStillHeld>(&*expired);
    if (still == nullptr) {
      co_return;
    }
    wait = ShareHoldDuration{still->seconds, still->nanoseconds};
  }
}

} // namespace kestrum
