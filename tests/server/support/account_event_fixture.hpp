#pragma once

// Session event tests over registered accounts: a registry whose logins have real
// outboxes, an account database and a blocking pool for the login authority, and the
// runtime the events run with (the test fills it).

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

class AccountEventFixture : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  OutboxLogins outboxes{*this};
  AccountDatabase db;
  BlockingPool pool{1};
  SessionRuntime runtime;
};

} // namespace kestrum::testing
