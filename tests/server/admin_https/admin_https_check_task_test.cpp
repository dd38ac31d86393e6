#include "admin_https/admin_https_check_task.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "async/task_handle.hpp"
#include "server/admin_https/admin_https_service_fixture.hpp"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;

// Drives the fixture's event loop from the test thread until `done` holds or 20 s pass.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    (void)io.run_for(20ms);
  }
  return done();
}

// A host added at the provider link is checked at once: the task waits on the link's
// change signal as well as on its own timer (an hour here) and the service's wake.
TEST(AdminHttpsCheckTask, ALinkHostChangeWakesTheCheck) {
  AdminHttpsFixture fixture;
  fixture.link_hosts({"a.example"});
  fixture.store_state(R"({"enabled":true})");
  fixture.build();
  fixture.transport().answer([](const std::string&) { return std::nullopt; });
  BlockingPool pool(2);
  boost::asio::io_context& io = fixture.link().io();
  const TaskHandle<void> task = spawn_task(
      io.get_executor(), "admin-https-check",
      admin_https_check_task(AdminHttpsCheckTaskInputs{
          fixture.shared(), &pool, 0s, [] { return AdminHttpsFixture::kNow; }}));

  // The first pass checks the host that has no entry yet; the provider is unreachable,
  // so the next check is an hour away.
  ASSERT_TRUE(run_until(io, [&] { return fixture.transport().calls().size() == 1; }));
  ASSERT_TRUE(run_until(io, [&] { return fixture.state().last_check_at == AdminHttpsFixture::kNow; }));

  fixture.link_hosts({"a.example", "b.example"});
  fixture.link().link().change_signal().ring();
  EXPECT_TRUE(run_until(io, [&] { return fixture.transport().calls().size() == 2; }))
      << "the check waited for its timer";

  task.cancel();
  EXPECT_TRUE(run_until(io, [&] { return task.outcome().has_value(); }));
}

} // namespace
} // namespace kestrum::testing
