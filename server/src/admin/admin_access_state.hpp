#pragma once

// The administration access state of the running server: whether the page asks for a
// password, the exposure in force and the address the page listens on. The serve body
// seeds it from the bound listener; the administration access settings change it, and
// follow_admin_exposure moves the listening address with the exposure.
//
// The administration server follows AdminAddressWatch: a new value published there is
// the address it is to listen on from then on.
//
// AdminAccessState is shared (readers take a shared lock, writers an exclusive one, and
// both only for the copy); follow_admin_exposure may run on any thread.

#include <memory>
#include <shared_mutex>

#include <boost/asio/ip/tcp.hpp>

#include "async/watch_value.hpp"
#include "persistence/admin/admin_credential.hpp"

namespace kestrum {

// The current administration listening address.
using AdminAddressWatch = WatchValue<boost::asio::ip::tcp::endpoint>;

struct AdminAccess {
  bool password_protected = false;
  AdminExposure exposure = AdminExposure::Loopback;
  boost::asio::ip::tcp::endpoint address;

  friend bool operator==(const AdminAccess&, const AdminAccess&) = default;
};

class AdminAccessState {
public:
  explicit AdminAccessState(AdminAccess initial) : access_(std::move(initial)) {}

  [[nodiscard]] AdminAccess snapshot() const {
    std::shared_lock lock(mutex_);
    return access_;
  }

  void store(AdminAccess access) {
    std::unique_lock lock(mutex_);
    access_ = std::move(access);
  }

private:
  mutable std::shared_mutex mutex_;
  AdminAccess access_;
};

// What follow_admin_exposure works on.
struct AdminAddressControl {
  std::shared_ptr<AdminAccessState> access;
  std::shared_ptr<AdminAddressWatch> address_watch;
  bool admin_bind_given = false; // serve --admin-bind pins the address
};

// Applies a changed access policy: stores `password_protected`, `exposure` and the new
// address in the access state, where the new address is the current one when
// --admin-bind was given, else 127.0.0.1 (loopback exposure) or 0.0.0.0 (lan, external)
// with the current port. Publishes the new address on the watch only when it differs
// from the current one (family, address or port).
void follow_admin_exposure(const AdminAddressControl& control, bool password_protected,
                           AdminExposure exposure);

} // namespace kestrum
