#include "links/queued_point_balance_observer.hpp"

#include <vector>

namespace kestrum {

void QueuedPointBalanceObserver::balance_changed(std::string_view username) {
  (void)relay_.send(PointBalanceChanged{std::string(username)});
}

std::optional<bool>
QueuedPointBalanceObserver::balance_owner_is_remote(std::string_view username) const {
  if (!directory_) {
    return false;
  }
  const UserPresence presence = directory_->find_user_presence(username);
  if (presence.kind != UserPresence::Kind::Remote) {
    return false;
  }
  for (const NetworkUserView& entry : directory_->remote_user_entries(username)) {
    if (entry.link_id == presence.link_id) {
      return entry.has_points;
    }
  }
  return false;
}

void QueuedPointBalanceObserver::forward_balance_change(const AccountId& user_id,
                                                        std::string_view username,
                                                        std::int64_t delta, std::int64_t balance) {
  (void)relay_.send(PointBalanceDelta{std::string(username), user_id, delta, balance});
}

} // namespace kestrum
