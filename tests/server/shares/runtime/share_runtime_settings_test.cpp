// The share settings sink: every apply stores the caps the next admission reads and
// switches the block list; either part may be missing.

#include "shares/runtime/share_runtime_settings.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

TEST(ShareRuntimeSettings, AnApplyStoresTheCapsAndSwitchesTheBlockList) {
  testing::AccountDatabase db;
  const FilenameBlockList block_list = FilenameBlockList::empty(db.database());
  const LockedCell<ShareCaps> caps{ShareCaps{}};
  ShareRuntimeSettings sink(caps, block_list);

  OpenNapRuntimeSettings settings;
  settings.share_per_user_cap = 50;
  settings.share_server_total_cap = 9000;
  settings.filename_blocklist_enabled = false;
  sink.apply(settings);
  EXPECT_EQ(caps.read().per_user_cap, std::optional<std::uint64_t>(50));
  EXPECT_EQ(caps.read().server_total_cap, std::optional<std::uint64_t>(9000));
  EXPECT_FALSE(block_list.enabled());

  settings.share_per_user_cap.reset();
  settings.filename_blocklist_enabled = true;
  sink.apply(settings);
  EXPECT_EQ(caps.read().per_user_cap, std::nullopt);
  EXPECT_TRUE(block_list.enabled());

  // A service without shares still switches its block list.
  ShareRuntimeSettings list_only(std::nullopt, block_list);
  settings.filename_blocklist_enabled = false;
  list_only.apply(settings);
  EXPECT_FALSE(block_list.enabled());
}

} // namespace
} // namespace kestrum
