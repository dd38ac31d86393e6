/*
 * Feeds small INI texts to the share and rating readers and compares the typed settings or the
 * ConfigKeyError that comes back. Both readers take a base besides the INI, and settings without
 * an entry are taken from it. The value tests unwrap with value(), which throws on an unexpected
 * error and so fails the test. The fault tests compare the key, the line and the reason.
 */
#include "import/config/vantrel_share_sections.hpp"

#include <gtest/gtest.h>

#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using ShareReason = ConfigKeyReason::Kind;

std::expected<ShareSectionValues, ConfigKeyError> read_share(const std::vector<IniLine>& lines) {
  return read_vantrel_share_settings(ini(lines), vantrel_fixture::plain_base());
}

TEST(VantrelShareSections, ShareValues) {
  const auto values = read_share({{"Share", "Allow", "0"},
                                  {"Share", "MaxShare", "0"},
                                  {"Share", "ServerFilesLimit", "-1"},
                                  {"Share", "MinShare", "25"},
                                  {"Share", "MinShareSize", "1"},
                                  {"Share", "MinShareDelay", "60000"},
                                  {"Share", "Local2GlobalLevel", "1"},
                                  {"Share", "AutoBanByFilenameText", "ab|\xe3\x80\x80|cd |ab"}})
                          .value();
  EXPECT_TRUE(values.share_refused);
  // Counts like the line in the errors below, where a lone entry sits at 2: Allow comes first and
  // gives 2, Local2GlobalLevel comes seventh and gives 8.
  EXPECT_EQ(values.allow_key, 2u);
  // MaxShare 0 and ServerFilesLimit -1 both mean no cap, so the result is empty and not a cap of
  // zero.
  EXPECT_EQ(values.per_user_cap, std::nullopt);
  EXPECT_EQ(values.server_total_cap, std::nullopt);
  EXPECT_EQ(values.min_share_files, 25u);
  // MinShareSize counts units of 1048576 bytes, while MinShareDelay is in milliseconds: 60000 /
  // 1000 = 60 seconds.
  EXPECT_EQ(values.min_share_bytes, 1048576u);
  EXPECT_EQ(values.min_share_grace_seconds, 60u);
  EXPECT_TRUE(values.local2global_moderator_only);
  EXPECT_EQ(values.local2global_key, 8u);
  // The text splits at '|' into four pieces. The ideographic space is blank and dropped, "cd "
  // loses its trailing space, and the second "ab" only raises the duplicate count.
  EXPECT_EQ(values.filename_rules, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(values.filename_rule_count, 2u);
  EXPECT_EQ(values.filename_rule_duplicates, 1u);
  EXPECT_EQ(read_share({{"Share", "MinShareSize", "0"}}).value().min_share_bytes, std::nullopt);
}

TEST(VantrelShareSections, ShareFaults) {
  struct Case {
    IniLine line;
    ShareReason reason;
    std::uint64_t item = 0;
  };
  // 17592186044416 is 2^44, and times 2^20 bytes that is 2^64, one more than 64 bits hold. A delay
  // must be whole seconds and also whole minutes: 1500 ms is 1.5 s, 90000 ms is 1.5 min. In
  // "ab||c|ab" the empty piece is counted, so the one-letter "c" is piece 3.
  const Case cases[] = {
      {{"Share", "Allow", "yes"}, ShareReason::Not0Or1},
      {{"Share", "MaxShare", "+5"}, ShareReason::NotInteger},
      {{"Share", "MinShareSize", "17592186044416"}, ShareReason::OutOfRange},
      {{"Share", "MinShareDelay", "0"}, ShareReason::OutOfRange},
      {{"Share", "MinShareDelay", "1500"}, ShareReason::NotWholeSeconds},
      {{"Share", "MinShareDelay", "90000"}, ShareReason::NotWholeMinutes},
      {{"Share", "AutoBanByFilenameText", "ab||c|ab"}, ShareReason::InvalidFilenameRule, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.key + "=" + c.line.value);
    EXPECT_EQ(read_share({c.line}).error(),
              (ConfigKeyError{{"Share", c.line.key}, 2, {c.reason, {}, c.item}}));
  }
  // Without the key the base rules are checked, and their fault is no entry's.
  auto base = vantrel_fixture::plain_base();
  base.filename_rules = {"ok", "x"};
  // A bad rule from the base has no line and no piece number, and its reason is RejectedByKestrum
  // instead of InvalidFilenameRule.
  EXPECT_EQ(read_vantrel_share_settings(ini({}), base).error(),
            (ConfigKeyError{{"Share", "AutoBanByFilenameText"},
                            std::nullopt,
                            {ShareReason::RejectedByKestrum, {}, 0}}));
}

TEST(VantrelShareSections, RatingValues) {
  const auto base = default_point_settings();
  const auto only_share =
      read_vantrel_rating_settings(ini({{"Share", "EnableRating", "0"}}), base).value();
  // EnableRating in [Share] alone leaves the base's switch as it was; below, the same entry in
  // [Other5] comes with it and the rating goes off.
  EXPECT_EQ(only_share.points.enabled, base.enabled);
  const auto values = read_vantrel_rating_settings(ini({{"Share", "EnableRating", "0"},
                                                        {"Share", "SearchDomShare", "0"},
                                                        {"Share", "SearchSearchBlockShare", "7"},
                                                        {"Other5", "EnableRating", "0"},
                                                        {"Other5", "RatingDown", "3"},
                                                        {"Other5", "RatingUp", "0"}}),
                                                   base)
                          .value();
  EXPECT_FALSE(values.points.enabled);
  EXPECT_EQ(values.browse_queue_share_count, std::nullopt);
  EXPECT_EQ(values.search_share_count, 7u);
  EXPECT_EQ(values.points.transfer_requester_cost, 3);
  // Zero is a real amount here, unlike SearchDomShare, where it empties the value.
  EXPECT_EQ(values.points.transfer_sharer_reward, 0);
  EXPECT_EQ(values.points.initial_grant, base.initial_grant);

  EXPECT_EQ(read_vantrel_rating_settings(ini({{"Other5", "RatingDown", "-1"}}), base).error(),
            (ConfigKeyError{{"Other5", "RatingDown"}, 2, {ShareReason::OutOfRange, {}, 0}}));
  // A key given in both sections must agree. The reason points back to the [Share] entry as the
  // related key.
  EXPECT_EQ(read_vantrel_rating_settings(
                ini({{"Share", "RatingMod", "1"}, {"Other5", "RatingMod", "0"}}), base)
                .error()
                .reason,
            (ConfigKeyReason{ShareReason::DiffersFrom, {"Share", "RatingMod"}, 0}));
}

} // namespace
} // namespace kestrum
