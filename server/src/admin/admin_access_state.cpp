/*
 * Works out the endpoint that an exposure calls for, keeping the current port. The access state is
 * stored before the watch is set, so code that wakes on the watch already finds the new policy and
 * address there.
 */
#include "admin/admin_access_state.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace kestrum {

void follow_admin_exposure(const AdminAddressControl& control, bool password_protected,
                           AdminExposure exposure) {
  const boost::asio::ip::tcp::endpoint current = control.access->snapshot().address;
  boost::asio::ip::tcp::endpoint next = current;
  if (!control.admin_bind_given) {
    const auto interface = exposure == AdminExposure::Loopback
                               ? boost::asio::ip::address_v4::loopback()
                               : boost::asio::ip::address_v4::any();
    next = boost::asio::ip::tcp::endpoint(interface, current.port());
  }
  control.access->store(AdminAccess{password_protected, exposure, next});
  if (next != current) {
    control.address_watch->set(next);
  }
}

} // namespace kestrum
