#include "links/linked_point_balance.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "persistence/links/link_credential_check.hpp"

namespace kestrum {
namespace {

void points_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

// The account lookup and the store, on a pool thread.
void store_linked_balance(LinkedPointBalanceStore& store, const LinkedPointBalanceReport& report) {
  const auto account = store.load_link_sync_credentials(report.nick, report.credential_selector.view());
  if (!account) {
    points_degraded("link-balance-account");
    return;
  }
  if (!account->has_value()) {
    return;
  }
  const auto stored = store.apply_linked_point_balance(
      **account, report.balance, report.update_time, report.owner_check_skipped);
  if (stored) {
    return;
  }
  const PointError::Kind kind = stored.error().kind;
  if (kind != PointError::Kind::AccountNotFound && kind != PointError::Kind::AccountInactive) {
    points_degraded("link-balance");
  }
}

} // namespace

std::expected<std::optional<AccountRef>, AccountStoreError>
MainDatabaseLinkedPointBalanceStore::load_link_sync_credentials(
    std::string_view nick, std::string_view credential_selector) {
  return verify_link_credential(database_, nick, credential_selector);
}

std::expected<void, PointError> MainDatabaseLinkedPointBalanceStore::apply_linked_point_balance(
    const AccountRef& user, std::int64_t balance, std::optional<std::int64_t> update_time,
    bool owner_check_skipped) {
  auto applied = points_.apply_linked_point_balance(account_id_bytes(user), balance, update_time,
                                                    owner_check_skipped);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return {};
}

std::expected<void, PointError>
MainDatabaseLinkedPointBalanceStore::apply_linked_point_delta(const AccountRef& user,
                                                              std::int64_t delta) {
  auto applied = delta_points_.apply_point_delta_without_floor(account_id_bytes(user), delta);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return {};
}

boost::asio::awaitable<void> apply_linked_point_balance_report(BlockingPool& pool,
                                                               LinkedPointBalanceStore& store,
                                                               const UserDirectory& directory,
                                                               LinkedPointBalanceReport report) {
  if (report.variant == LinkedPointBalanceReport::kIgnoredVariant) {
    co_return;
  }
  if (!report.owner_check_skipped) {
    // Only the link that owns the user's presence may report; a user online locally or
    // not online at all is nobody's to report.
    const UserPresence presence = directory.find_user_presence(report.nick);
    if (presence.kind != UserPresence::Kind::Remote || presence.link_id != report.sending_link) {
      co_return;
    }
  }
  auto job = [&store, report = std::move(report)] { store_linked_balance(store, report); };
  co_await pool.run(std::move(job));
}

} // namespace kestrum
