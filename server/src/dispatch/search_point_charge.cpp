/*
 * Weighs a requester's point balance against a floor, then either refuses the request or deducts
 * its cost. charge_search_points first settles the cases that need no balance, then runs
 * settle_search_balance as a blocking job. Failures are logged and let the request through, so
 * only a balance that was actually read can refuse. A refusal's credit goes to
 * render_point_refusal for the text.
 */
#include "dispatch/search_point_charge.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace {

void log_points_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

// The balance step on the store: refuses or charges (see the header).
SearchCharge settle_search_balance(const PointStore& store, const PointSettings& settings,
                                   const std::string& account) {
  SearchCharge charge{false, settings.channel_message_credit};
  const std::expected<std::int64_t, PointError> balance = store.read_balance(account);
  if (!balance) {
    log_points_degraded("search-balance-read");
    return charge;
  }
  // The floor holds for every level: the economy grants no exemption to operators.
  if (*balance <= -settings.negative_limit) {
    // The floor itself is refused: with a limit of 100, a balance of -100 stops here while -99
    // goes on to the charge.
    charge.refused = true;
    return charge;
  }
  // A cost of zero skips the store write entirely.
  if (settings.accepted_search_cost != 0 && !store.apply_delta(account, -settings.accepted_search_cost)) {
    log_points_degraded("search-apply");
  }
  return charge;
}

} // namespace

boost::asio::awaitable<SearchCharge> charge_search_points(const SessionRuntime& runtime,
                                                          SessionHandle session) {
  if (!runtime.point_store) {
    co_return SearchCharge{};
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings || !settings->enabled) {
    co_return SearchCharge{};
  }
  const SearchCharge unrefused{false, settings->channel_message_credit};
  const std::optional<SessionSnapshot> snapshot =
      runtime.registry ? runtime.registry->snapshot_by_session(session) : std::nullopt;
  if (!snapshot || !snapshot->identity.account) {
    co_return unrefused;
  }
  // Captures its own copies, so the job does not depend on the snapshot or settings locals while
  // it runs elsewhere.
  auto job = [store = runtime.point_store, settings = *settings,
              account = snapshot->identity.name]() -> std::expected<SearchCharge, AccountStoreError> {
    return settle_search_balance(*store, settings, account);
  };
  if (!runtime.login_authority) {
    co_return *job();
  }
  auto settled = co_await runtime.login_authority->run_blocking(std::move(job));
  // The job never returns an error itself, so an empty result means run_blocking failed.
  if (!settled) {
    log_points_degraded("search-balance-read");
    co_return unrefused;
  }
  co_return *settled;
}

std::string render_point_refusal(const SessionRuntime& runtime, std::int64_t credit) {
  const std::string shown = std::to_string(credit);
  return render_protocol_text(ProtocolTextKey::POINT_SEARCH_REFUSED, runtime.language,
                              {{"credit", shown}});
}

} // namespace kestrum
