#include "service/shared/available_update.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "server/support/json_test_support.hpp"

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

TEST(AvailableUpdate, CheckResponseOffersALatestReleaseOrNothing) {
  using testing::read_from_text;
  using testing::without_position;
  const std::vector<std::pair<std::string, std::string>> replies{
      {R"({"latest":{"version":"2.0.0","released":"2026-11-01","url":"https://x","sha256":"ab",)"
       R"("notes":"n","size":3},"channel":"stable"})",
       R"(ok {"latest":{"version":"2.0.0","released":"2026-11-01","url":"https://x",)"
       R"("sha256":"ab","notes":"n"}})"},
      {R"({"latest":{"version":"2.0.0"}})",
       R"(ok {"latest":{"version":"2.0.0","released":"","url":"","sha256":"","notes":""}})"},
      {R"({"latest":["3.1.0","2027-01-01"]})",
       R"(ok {"latest":{"version":"3.1.0","released":"2027-01-01","url":"","sha256":"","notes":""}})"},
      {R"({"latest":null})", R"(ok {"latest":null})"},
      {"{}", R"(ok {"latest":null})"},
      {"[null]", R"(ok {"latest":null})"},
      {"[]", "invalid length 0, expected struct CheckResponse with 1 element"},
      {R"({"latest":{"released":"2026-11-01"}})", "missing field `version`"},
      {R"({"latest":[]})", "invalid length 0, expected struct AvailableRelease with 5 elements"},
      {R"({"latest":{"version":2}})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [reply, outcome] : replies) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(without_position(read_from_text<CheckResponse>(reply)), outcome);
  }
  // The update status writes a release with its five keys in order.
  EXPECT_EQ(json_to_text(AvailableRelease{"2.0.0", "", "u", "", "a\"b"}),
            R"({"version":"2.0.0","released":"","url":"u","sha256":"","notes":"a\"b"})");
}

} // namespace
} // namespace kestrum
