#include "links/point_balance_observer.hpp"

#include "registry/session_registry.hpp"

namespace kestrum {

void QueuedPointBalanceObserver::notify_balance_changed(std::string_view username) {
  (void)relay_.send(PointBalanceChanged{std::string(username)});
}

OnlinePresence QueuedPointBalanceObserver::is_online(std::string_view username) const {
  if (!directory_) {
    return sessions_ && sessions_->snapshot_by_username(nick_key(username))
               ? OnlinePresence::Online
               : OnlinePresence::NotOnline;
  }
  const UserPresence presence = directory_->find_user_presence(username);
  return presence.kind == UserPresence::Kind::NotOnline ? OnlinePresence::NotOnline
                                                        : OnlinePresence::Online;
}

void QueuedPointBalanceObserver::notify_delta(const AccountId& user_id, std::string_view username,
                                              std::int64_t delta, std::int64_t balance) {
  (void)relay_.send(PointBalanceDelta{std::string(username), user_id, delta, balance});
}

} // namespace kestrum
