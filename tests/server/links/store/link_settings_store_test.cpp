/*
 * Checks how the single settings row of the links is written, read back and published to a watch.
 * A store call writes the row and then sets the watch, while a load reads the row again, so the
 * two can differ where the stored port text is read more strictly than it was given. The tests
 * compare three views after a call: the raw columns by SQL, the result of load, and the value in
 * the watch. A failed store has to leave row and watch as they were.
 */
#include "links/store/link_settings_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using LinkStoreKind = LinkedServerStoreError::Kind;

class LinkSettingsStoreTest : public ::testing::Test {
protected:
  // Reads the columns with plain SQL instead of load, so an error made alike in writing and
  // reading cannot hide. The port text comes last, so a row without ports ends in a comma.
  std::string stored_row() {
    return testing::text(fixture_, "SELECT hub_mode || ',' || sync_bans || ',' || sync_registered "
                                   "|| ',' || redirect_enabled || ',' || accept_remote_users || "
                                   "',' || sync_blocks || ',' || max_direct_links || ',' || "
                                   "meta_ports FROM server_link_settings WHERE id = 1");
  }

  // The member order matters: the store's initializer uses both the database and the watch, so
  // they must be declared before it. They are also destroyed after it.
  testing::AccountDatabase fixture_;
  // No test stores port 1 as its setting, so a watch that later equals the stored settings must
  // have been written by the store.
  std::shared_ptr<LinkSettingsWatch> watch_ =
      std::make_shared<LinkSettingsWatch>(LinkRuntimeSettings{.meta_ports = {1}});
  LinkSettingsStore store_{fixture_.database(), watch_};
};

TEST_F(LinkSettingsStoreTest, StoresTheRowWholeAndReadsItBack) {
  struct Case {
    LinkRuntimeSettings settings;
    std::string row;
    // Kept apart from the stored settings because load may return fewer ports than were given.
    LinkRuntimeSettings loaded;
  };
  // Each flag away from its default, no meta port.
  const LinkRuntimeSettings every_flag_turned{.meta_ports = {},
                                              .max_direct_links = 7,
                                              .hub_mode = true,
                                              .sync_bans = false,
                                              .sync_registered = false,
                                              .redirect_enabled = true,
                                              .accept_remote_users = false,
                                              .sync_blocks = true};
  // The third case shows the difference: ports 8875, 8875, 8876 are written with the duplicate,
  // load drops it, and the watch still holds all three. The last case is the largest 32-bit
  // unsigned value, which must not turn negative or be cut in the column.
  const Case cases[] = {
      {{.meta_ports = {8875}}, "0,1,1,0,1,0,0,8875", {.meta_ports = {8875}}},
      {every_flag_turned, "1,0,0,1,0,1,7,", every_flag_turned},
      {{.meta_ports = {8875, 8875, 8876}},
       "0,1,1,0,1,0,0,8875 8875 8876",
       {.meta_ports = {8875, 8876}}},
      {{.max_direct_links = 4294967295U},
       "0,1,1,0,1,0,4294967295,",
       {.max_direct_links = 4294967295U}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_.store_server_link_settings(c.settings).has_value());
    EXPECT_EQ(stored_row(), c.row);
    EXPECT_EQ(store_.load(), c.loaded);
    // The watch is compared with the settings as passed in, not with the loaded form, so it does
    // not go through the port text.
    EXPECT_EQ(watch_->get(), c.settings);
  }
}

TEST_F(LinkSettingsStoreTest, StoredPortTextsAreReadLeniently) {
  // From left to right: "+8875" gives 8875, 0 is dropped, the second 8875 is a duplicate, "x" is
  // no number, 65536 and 70000 exceed 16 bits, 1 is kept, and 08876 gives 8876 despite its leading
  // zero. Bad words are skipped without failing the rest, and the order of first appearance stays.
  EXPECT_EQ(parse_meta_ports(" +8875\t0 8875 x 65536 70000 1 08876 "),
            (std::vector<std::uint16_t>{8875, 1, 8876}));
  EXPECT_EQ(parse_meta_ports(""), std::vector<std::uint16_t>{});
  EXPECT_EQ(format_meta_ports(std::vector<std::uint16_t>{8875, 8876}), "8875 8876");
}

TEST_F(LinkSettingsStoreTest, RowsBreakingAColumnRuleAreInvalidStored) {
  // The fixture connection ignores CHECK constraints, as an outside edit would.
  for (const std::string assignment : {"hub_mode = 2", "sync_blocks = -1",
                                       "max_direct_links = 4294967296", "max_direct_links = -1"}) {
    // Restores valid values first, as the assignment of the previous round would otherwise still
    // break the row. 4294967296 is one more than the largest limit that the first test stores and
    // reads back.
    fixture_.exec("UPDATE server_link_settings SET hub_mode = 0, sync_blocks = 0, "
                  "max_direct_links = 0 WHERE id = 1");
    fixture_.exec("UPDATE server_link_settings SET " + assignment + " WHERE id = 1");
    const auto loaded = store_.load();
    ASSERT_FALSE(loaded.has_value()) << assignment;
    EXPECT_EQ(error_text(loaded.error()), "stored linked-server settings are invalid");
  }
}

TEST_F(LinkSettingsStoreTest, FailedStoresChangeNeitherRowNorWatch) {
  const LinkRuntimeSettings first{.meta_ports = {8875}, .max_direct_links = 3};
  ASSERT_TRUE(store_.store_server_link_settings(first).has_value());
  const std::string row = stored_row();

  std::vector<std::uint16_t> many(120, 65535); // 120 x "65535 " passes 512 characters
  const auto too_long = store_.store_server_link_settings({.meta_ports = many});
  ASSERT_FALSE(too_long.has_value());
  // Text that is too long is reported as a storage failure, unlike the missing row below, which
  // counts as invalid stored data.
  EXPECT_EQ(error_text(too_long.error()), "linked-server storage failed");
  EXPECT_EQ(stored_row(), row);
  // The watch must not run ahead of the database: it still holds the last settings that were
  // really stored.
  EXPECT_EQ(watch_->get(), first);

  fixture_.exec("DELETE FROM server_link_settings");
  // A store changes the existing row and does not create a missing one, so it has to fail here.
  const auto missing = store_.store_server_link_settings({.hub_mode = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LinkStoreKind::InvalidStored);
  EXPECT_EQ(error_text(missing.error()), "stored linked-server settings are invalid");
  EXPECT_EQ(watch_->get(), first);
  EXPECT_EQ(store_.load().error().kind, LinkStoreKind::InvalidStored);

  // Without a watch the row alone changes.
  fixture_.exec("INSERT INTO server_link_settings (id, hub_mode, sync_bans, sync_registered) "
                "VALUES (1, 0, 1, 1)");
  const LinkSettingsStore unwatched(fixture_.database());
  ASSERT_TRUE(unwatched.store_server_link_settings({.sync_blocks = true}).has_value());
  EXPECT_TRUE(unwatched.load().value().sync_blocks);
  // The second store has no link to this fixture's watch, which still holds the first settings
  // even though the row has changed since.
  EXPECT_EQ(watch_->get(), first);
}

} // namespace
} // namespace kestrum
