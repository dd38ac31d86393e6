#include "service/ipv6_shaped_user_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

std::vector<std::string> report_lines(const testing::AccountDatabase& store) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
  report_ipv6_shaped_user_names(store.database());
  return lines;
}

TEST(Ipv6ShapedUserNames, PresentNamesWithAColonGiveOneLine) {
  testing::AccountDatabase store;
  store.add_account(1, "alice");
  store.add_account(2, "fe80::1");
  store.add_account(3, "a:b");
  store.add_account(4, "gone:away", /*present=*/false);
  EXPECT_EQ(report_lines(store),
            (std::vector<std::string>{"KESTRUM_IPV6_SHAPED_USERNAMES count=2 names=fe80::1,a:b\n"}));
}

TEST(Ipv6ShapedUserNames, NoSuchNameWritesNothingAndAFailedReadItsLine) {
  testing::AccountDatabase store;
  store.add_account(1, "alice");
  EXPECT_EQ(report_lines(store), std::vector<std::string>{});

  store.exec("DROP TABLE registration_presence");
  const std::vector<std::string> lines = report_lines(store);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_IPV6_SHAPED_USERNAMES_DEGRADED error=")) << lines[0];
}

} // namespace
} // namespace kestrum
