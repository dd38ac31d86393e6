/*
 * Gives a test a registry backed by a database with account 1 in it, and reads back over SQL what
 * a session's end left in the sync row. A test logs in with the record mia() builds, ends that
 * session, and then compares stored_totals() or state_bits().
 */
#pragma once

// A session registry over an account database that holds "mia" (account 1), for tests
// of what an ended or evicted terminal stores in her account.

#include <cstdint>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {

class StoredTotalsHarness : public RegistryHarness {
protected:
  testing::AccountDatabase db;
  std::shared_ptr<FakeTransferDirectory> directory = std::make_shared<FakeTransferDirectory>();

  StoredTotalsHarness() {
    registry = std::make_shared<SessionRegistry>(db.database(), clock);
    db.add_account(1, "mia");
  }
  // Neither query has a WHERE clause, so the table must hold a single user's row. Without a row
  // the expectation fails and the totals come back as -1.
  std::pair<std::int64_t, std::int64_t> stored_totals() {
    const auto d = query_int64(db.connection(), "SELECT downloads FROM user_link_sync");
    const auto u = query_int64(db.connection(), "SELECT uploads FROM user_link_sync");
    EXPECT_TRUE(d && u);
    return {d.value_or(-1), u.value_or(-1)};
  }
  // A missing row is not reported here; it shows as -1.
  std::int64_t state_bits() {
    return query_int64(db.connection(), "SELECT state_bits FROM user_link_sync").value_or(-1);
  }
  TestLogin mia(std::uint64_t downloads, std::uint64_t uploads,
                UserLevel level = UserLevel::User) {
    return {.name = "Mia",
            .level = level,
            .account = testing::account(1),
            .counters = {.total_downloads = downloads, .total_uploads = uploads, .observed = true}};
  }
};

} // namespace kestrum
