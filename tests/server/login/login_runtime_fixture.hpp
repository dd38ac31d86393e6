#pragma once

// The fixture the login admission and activation tests share: the login runtime with its
// session services over a fresh account database, three connections an address and the
// address window installed, with the diagnostic lines captured.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {

class LoginRuntimeTest : public ::testing::Test {
protected:
  LoginRuntimeTest() {
    testing::set_up_login_runtime(runtime, pool, db.database(), harness.registry,
                                  testing::WithServices::Yes);
    runtime.connection_limits.store({3, 0, false});
    window.install(runtime);
  }

  testing::AccountDatabase db;
  boost::asio::io_context io;
  BlockingPool pool{2};
  RegistryHarness harness;
  SessionRuntime runtime;
  testing::AddressWindow window;
  const testing::LineCapture capture;
};

} // namespace kestrum
