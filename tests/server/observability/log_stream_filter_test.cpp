#include "observability/log_stream_filter.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LogStreamFilter, VisibleCategoriesFollowTheSwitchesUnlessCaptureRuns) {
  LogStreamFilter filter;
  filter.login_logout = false;
  filter.file_transfers = false;
  const std::vector<OperationCategory> hidden_logins{
      OperationCategory::Search, OperationCategory::Browse, OperationCategory::Link,
      OperationCategory::Local2Global, OperationCategory::Guild, OperationCategory::Admin,
      OperationCategory::System, OperationCategory::Audit};
  EXPECT_EQ(visible_log_categories(filter, false), hidden_logins);
  EXPECT_EQ(visible_log_categories(filter, true).size(), kOperationCategoryCount);

  filter.diagnostic_log_expires_at = 100;
  EXPECT_TRUE(diagnostic_capture_active(filter, 99));
  EXPECT_FALSE(diagnostic_capture_active(filter, 100));
  EXPECT_FALSE(diagnostic_capture_active(LogStreamFilter{}, 0));
}

TEST(LogStreamFilter, RequestedNoticeModesMustAllBeKnown) {
  EXPECT_EQ(parse_notice_modes({"ping", "Kill", "KILL"}),
            (std::set<std::string>{"KILL", "PING"}));
  EXPECT_EQ(parse_notice_modes({"kill", "BOGUS", "PORT"}), std::unexpected(std::string("BOGUS")));
  EXPECT_EQ(parse_notice_modes({}), std::set<std::string>{});
}

TEST(LogStreamFilter, NoDatabaseGivesTheDefaultFilter) {
  EXPECT_EQ(load_log_stream_filter(std::nullopt), LogStreamFilter{});
}

} // namespace
} // namespace kestrum
