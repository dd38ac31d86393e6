#include "admin/available_update.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(AvailableUpdate, SnapshotCopiesTheLatestPublishedRelease) {
  AvailableUpdate update;
  EXPECT_EQ(update.snapshot(), std::nullopt);

  const AvailableRelease first{"2.0.0", "2026-11-01", "https://example.org/2.0.0", "aa", "notes"};
  publish_available_update(update, first);
  std::optional<AvailableRelease> copy = update.snapshot();
  EXPECT_EQ(copy, first);
  copy->version = "changed";
  EXPECT_EQ(update.snapshot(), first) << "a snapshot is a copy";

  const AvailableRelease second{"2.1.0", "2026-12-01", "https://example.org/2.1.0", "bb", ""};
  publish_available_update(update, second);
  EXPECT_EQ(update.snapshot(), second);
  publish_available_update(update, std::nullopt);
  EXPECT_EQ(update.snapshot(), std::nullopt);
}

} // namespace
} // namespace kestrum
