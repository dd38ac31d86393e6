#include "admin/admin_access_state.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/admin_start_error.hpp"
#include "core/asio_ip_address.hpp"
#include "server/admin/socket_address.hpp"

namespace kestrum {
namespace {

using Exposure = AdminExposure;
using testing::address;

TEST(FollowAdminExposure, MovesTheAddressWithTheExposureUnlessPinned) {
  struct Case {
    std::string name;
    bool admin_bind_given;
    std::string current;
    Exposure exposure;
    std::string next;
  };
  const Case cases[] = {
      {"lan opens every interface", false, "127.0.0.1:38080", Exposure::Lan, "0.0.0.0:38080"},
      {"external opens every interface", false, "127.0.0.1:38080", Exposure::External,
       "0.0.0.0:38080"},
      {"loopback closes them", false, "0.0.0.0:38080", Exposure::Loopback, "127.0.0.1:38080"},
      {"the port stays", false, "127.0.0.1:41234", Exposure::Lan, "0.0.0.0:41234"},
      {"an IPv6 address becomes IPv4", false, "[::1]:9000", Exposure::Lan, "0.0.0.0:9000"},
      {"no change", false, "0.0.0.0:38080", Exposure::External, "0.0.0.0:38080"},
      {"--admin-bind pins the address", true, "127.0.0.1:38080", Exposure::External,
       "127.0.0.1:38080"},
      {"--admin-bind pins it against loopback too", true, "0.0.0.0:9000", Exposure::Loopback,
       "0.0.0.0:9000"},
  };
  for (const Case& c : cases) {
    const AdminAddressControl control{std::make_shared<AdminAccessState>(AdminAccess{
                                          false, Exposure::Loopback, address(c.current)}),
                                      std::make_shared<AdminAddressWatch>(address(c.current)),
                                      c.admin_bind_given};
    follow_admin_exposure(control, true, c.exposure);
    EXPECT_EQ(control.access->snapshot(), (AdminAccess{true, c.exposure, address(c.next)}))
        << c.name;
    EXPECT_EQ(socket_address_text(control.address_watch->get()), c.next) << c.name;
  }
}

// Subscribers are woken only by a real move: the administration server rebinds on each
// published value.
TEST(FollowAdminExposure, PublishesOnlyAChangedAddress) {
  boost::asio::io_context io;
  const AdminAddressControl control{std::make_shared<AdminAccessState>(AdminAccess{
                                        false, Exposure::Lan, address("0.0.0.0:38080")}),
                                    std::make_shared<AdminAddressWatch>(address("0.0.0.0:38080")),
                                    false};
  auto subscription = control.address_watch->subscribe(io.get_executor());
  bool woke = false;
  boost::asio::co_spawn(io, subscription.changed(), [&](std::exception_ptr, bool) { woke = true; });

  follow_admin_exposure(control, false, Exposure::External);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  io.restart();
  follow_admin_exposure(control, false, Exposure::Loopback);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(subscription.current(), address("127.0.0.1:38080"));
}

} // namespace
} // namespace kestrum
