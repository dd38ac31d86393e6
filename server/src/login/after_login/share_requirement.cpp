/*
 * Decides whether a session shares enough to pass a gate. check_share_gate forwards to the
 * installed check; PointShareRequirementCheck first goes through the exemptions, then reads the
 * session's totals and leaves the comparison to share_requirement_verdict, which does no I/O.
 * catalogue_share_totals supplies a reader that can be given to that check. Failures to read
 * something come back as a verdict of their own, never as a refusal.
 */
#include "login/after_login/share_requirement.hpp"

#include <limits>
#include <utility>

#include "accounts/login_auth.hpp"
#include "encoding/unicode_case.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/runtime/share_totals.hpp"

namespace kestrum {

boost::asio::awaitable<ShareRequirementResult>
check_share_gate(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
                 ShareGate gate) {
  if (!runtime.share_requirement) {
    co_return ShareRequirementResult{};
  }
  co_return co_await runtime.share_requirement->check(runtime, session, std::move(exempt_name),
                                                      gate);
}

ShareRequirementResult share_requirement_verdict(const PointBlockSettings& gate,
                                                 std::uint64_t files, std::uint64_t bytes) noexcept {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t required_mb = gate.share_size.threshold_mebibytes();
  const std::uint64_t required_bytes = gate.share_size.threshold_bytes();

  // The MiB figure is rounded down and is for display; the test below uses bytes. With
  // required_bytes at 2,097,152, a user sharing 2,097,151 bytes is shown as 1 MiB and is short by
  // one byte.
  ShareRequirementResult result{files, gate.share_count.value, bytes / kMiB, required_mb,
                                kShareRequirementAllowed};
  const bool count_on = gate.share_count.enabled;
  const bool size_on = gate.share_size.enabled;
  const bool files_short = count_on && files < gate.share_count.value;
  // A requirement whose byte count overflowed is beyond every user.
  const bool size_short = size_on && (bytes < required_bytes || required_bytes == kLargest);
  if (count_on && size_on) {
    // With 5 files where 10 are required but enough bytes, And allows the user while any other
    // combination gives 0. Note that 0 is a refusal, so the verdict must not be tested as a
    // boolean.
    if (gate.combination == PointBlockCombination::And) {
      // "and" asks for a shortfall in both before it refuses.
      result.verdict = files_short && size_short ? 2 : kShareRequirementAllowed;
    } else {
      // "or" refuses on either shortfall, naming the file count first.
      result.verdict = files_short ? 0 : size_short ? 1 : kShareRequirementAllowed;
    }
  } else if (count_on) {
    result.verdict = files_short ? 0 : kShareRequirementAllowed;
  } else if (size_on) {
    result.verdict = size_short ? 1 : kShareRequirementAllowed;
  }
  return result;
}

// The order matters: checks that need only settings and registry come first, so points being off
// or a moderator's level gives "allowed" even when the login authority is absent.
boost::asio::awaitable<ShareRequirementResult>
PointShareRequirementCheck::check(const SessionRuntime& runtime, SessionHandle session,
                                  std::string exempt_name, ShareGate gate) const {
  const ShareRequirementResult allowed{};
  ShareRequirementResult not_evaluated{};
  not_evaluated.verdict = kShareRequirementNotEvaluated;
  if (!runtime.point_store) {
    co_return allowed;
  }
  const auto settings = runtime.point_store->load_settings();
  // Two layers are tested: the load itself may fail, or it may succeed without yielding settings.
  if (!settings || !*settings) {
    co_return not_evaluated;
  }
  if (!(*settings)->enabled) {
    co_return allowed;
  }
  if (!runtime.registry) {
    co_return not_evaluated;
  }
  const SessionSummary summary = runtime.registry->session_summary(session);
  if (!summary.found()) {
    co_return not_evaluated;
  }
  if (is_moderator_or_above(summary.level_or_leech())) {
    co_return allowed;
  }
  if (encoding::unicode_lowercase(summary.name) == encoding::unicode_lowercase(exempt_name)) {
    co_return allowed;
  }
  if (!runtime.login_authority) {
    co_return not_evaluated;
  }
  const auto account = co_await runtime.login_authority->lookup_account(summary.name);
  if (!account) {
    co_return not_evaluated;
  }
  // A lookup that succeeds but finds no account is not a failure: such a user cannot be a friend
  // account and goes on to the totals.
  if (*account) {
    const auto friend_account = co_await runtime.login_authority->is_friend_account((*account)->id);
    if (!friend_account) {
      co_return not_evaluated;
    }
    if (*friend_account) {
      co_return allowed;
    }
  }
  // Calling an empty std::function would throw, so this has to be settled before the work is
  // handed to the pool.
  if (!totals_) {
    co_return not_evaluated;
  }
  // Captures copies of the reader and the handle, so the blocking work does not reach back into
  // this object.
  auto read_totals = [totals = totals_, session]()
      -> std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, AccountStoreError> {
    return totals(session);
  };
  const auto totals = co_await runtime.login_authority->run_blocking(std::move(read_totals));
  if (!totals || !*totals) {
    co_return not_evaluated;
  }
  // A reference into `settings`, which stays alive as a local of the coroutine across the awaits
  // above.
  const PointBlockSettings& thresholds =
      gate == ShareGate::Search ? (*settings)->search_block : (*settings)->browse_queue_block;
  co_return share_requirement_verdict(thresholds, (*totals)->first, (*totals)->second);
}

SessionShareTotals catalogue_share_totals(const SessionRuntime& runtime) {
  // The empty function returned here is what check later reports as not evaluated.
  if (!runtime.shares || !runtime.registry) {
    return {};
  }
  return [shares = runtime.shares, registry = runtime.registry](
             SessionHandle session) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto totals = lookup_session_share_totals(shares->runtime.storage, *registry, session);
    if (!totals) {
      return std::nullopt;
    }
    return std::pair{totals->files, totals->bytes};
  };
}

} // namespace kestrum
