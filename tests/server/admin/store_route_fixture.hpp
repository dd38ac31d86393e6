#pragma once

// What a route test over a migrated main store shares: the store, an operation log, the loop the
// router runs on and a blocking pool of two threads. `logged_` gathers the whole text of every
// audit event read, for tests that make sure a secret is in none of them.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/audit_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum::testing {

class StoreRouteTest : public ::testing::Test {
protected:
  AdminResponse handle(AdminRouter& router, AdminRequest request) {
    return run_coro(io_, [&] { return router.handle(std::move(request)); });
  }

  // The named fields of each audit record since the last call.
  std::vector<std::string> audit_fields(std::initializer_list<std::string_view> names) {
    return audit_lines(log_, names, &logged_);
  }

  // The one text `sql` selects, or "" where the row or the value is missing.
  std::string stored_text(const std::string& sql) {
    return query_optional_text(db_.connection(), sql).value().value_or("");
  }

  AccountDatabase db_;
  OperationLogFixture log_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::string logged_;
};

} // namespace kestrum::testing
