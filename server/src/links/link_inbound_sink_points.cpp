// The inbound sink's points delta and balance update from a link (apply_point_change,
// linked_point_balance). The store
// work runs on the blocking-work pool; every failure is logged and dropped.

#include <memory>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

void point_change_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", error_id).emit();
}

// An account without points, or one no longer registered, is an expected answer.
bool unexpected_point_error(const PointError& error) noexcept {
  return error.kind != PointError::Kind::AccountNotFound &&
         error.kind != PointError::Kind::AccountInactive;
}

} // namespace

boost::asio::awaitable<void> LinkInboundSink::apply_point_change(LinkedPointChange change) const {
  // Copies of the handles: the link task may release the sink while the pool works.
  const std::shared_ptr<SessionRegistry> sessions = handles_.sessions;
  const std::shared_ptr<NetworkUserDirectory> directory = handles_.network_users;
  const std::shared_ptr<LinkedPointBalanceStore> points = handles_.points;
  BlockingPool* pool = handles_.pool;
  if (!sessions || !directory || !points || pool == nullptr) {
    co_return;
  }
  const std::optional<SessionSnapshot> local = sessions->snapshot_by_username(nick_key(change.nick));

  if (change.kind == LinkedPointChange::kDelta) {
    const UserPresence presence = directory->find_user_presence(change.nick);
    if (presence.kind == UserPresence::Kind::NotOnline) {
      point_change_degraded("link-delta-no-owner");
      co_return;
    }
    // A user online elsewhere gets the delta from the server that owns it.
    if (presence.kind == UserPresence::Kind::Remote || !local || !local->identity.account) {
      co_return;
    }
    auto job = [points, account = *local->identity.account, delta = change.delta] {
      if (auto added = points->apply_linked_point_delta(account, delta);
          !added && unexpected_point_error(added.error())) {
        point_change_degraded("link-delta");
      }
    };
    co_await pool->run(std::move(job));
    co_return;
  }

  if (local) {
    if (!local->identity.account) {
      co_return;
    }
    auto job = [points, account = *local->identity.account, balance = change.balance] {
      if (auto stored = points->apply_linked_point_balance(account, balance, std::nullopt, false);
          !stored && unexpected_point_error(stored.error())) {
        point_change_degraded("link-update-balance");
      }
    };
    co_await pool->run(std::move(job));
    co_return;
  }
  const std::optional<NetworkUserView> entry =
      directory->lookup_terminal_user(change.nick, change.server);
  if (!entry || entry->link_id != change.origin_link) {
    co_return;
  }
  const std::optional<NetworkUserView> updated =
      directory->apply_remote_points(change.nick, change.origin_link, change.server, change.balance,
                                     entry->points_second, entry->points_third);
  if (!updated) {
    co_return;
  }
  LinkedPointBalanceReport report{.variant = 0,
                                  .nick = updated->name,
                                  .owner_check_skipped = false,
                                  .sending_link = updated->link_id,
                                  .credential_selector = SecretBytes::copy_of(updated->legacy_password),
                                  .balance = change.balance,
                                  .update_time = std::nullopt};
  co_await apply_linked_point_balance_report(*pool, *points, *directory, std::move(report));
}

} // namespace kestrum
