#include "import/readers/vantrel_bans.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;

using BanKind = VantrelBanError::Kind;

TEST(VantrelBans, ReadsEveryFieldCountWithItsDefaults) {
  const std::string bytes =
      "# bans\r\n"
      "\r\n"
      "  Alice 10.0.0.1 root 100 \"too loud\"  \r\n"
      "bob \"\" \"\" 100 200 \"\"\r\n"
      "\"\" 10.0.0.3 op 100 0 r 150\r\n"
      "carol *.*.*.* op 100 0 r 150 web\r\n"
      "dave 10.0.0.5 op 100 0 r 150 web 3";
  const auto readout = import_vantrel_bans(bytes, 0);
  ASSERT_TRUE(readout.has_value()) << error_text(readout.error());
  ASSERT_EQ(readout->bans.size(), 5u);
  EXPECT_EQ(readout->bans[0],
            (VantrelBan{{"root", "", "too loud", "alice", "10.0.0.1", 100, 0, 100, 0}, 3}));
  EXPECT_EQ(readout->bans[1], (VantrelBan{{"?", "", "n/a", "bob", "*", 100, 200, 100, 0}, 4}));
  EXPECT_EQ(readout->bans[2], (VantrelBan{{"op", "", "r", "*", "10.0.0.3", 100, 0, 150, 0}, 5}));
  EXPECT_EQ(readout->bans[3].row.address_mask, "*");
  EXPECT_EQ(readout->bans[3].row.using_value, "web");
  EXPECT_EQ(readout->bans[4].row.tries, 3);
}

TEST(VantrelBans, OneBadLineRefusesTheFile) {
  struct VantrelBanCase {
    std::string bytes;
    VantrelBanError error;
    std::string text;
  };
  const VantrelBanCase cases[] = {
      {"# comment\n", {BanKind::BareLf, 1, 0, {}}, "Vantrel bans line 1 has a line feed without a carriage return"},
      {"a b c 1 r\rx\r\n", {BanKind::StrayCr, 1, 0, {}}, "Vantrel bans line 1 has a stray carriage return"},
      {"a b c 1 r\0\r\n"s, {BanKind::Nul, 1, 0, {}}, "Vantrel bans line 1 has a NUL character"},
      {"a b c 1 \x82\r\n", {BanKind::NotCp932, 1, 0, {}}, "Vantrel bans line 1 is not valid CP932"},
      {"\r\na b c 1\r\n", {BanKind::FieldCount, 2, 4, {}}, "Vantrel bans line 2 has 4 fields (5 to 9 are read)"},
      {"a b c 1 2 r 3 u 4 5\r\n", {BanKind::FieldCount, 1, 10, {}}, "Vantrel bans line 1 has 10 fields (5 to 9 are read)"},
      {"a b c +1 r\r\n", {BanKind::InvalidNumber, 1, 0, "banned-at"}, "Vantrel bans line 1 has a banned-at that is not a number"},
      {"a b c 1 -2 r\r\n", {BanKind::InvalidNumber, 1, 0, "expires-at"}, "Vantrel bans line 1 has a expires-at that is not a number"},
      {"a b c 1 2 r x\r\n", {BanKind::InvalidNumber, 1, 0, "last-attempt"}, "Vantrel bans line 1 has a last-attempt that is not a number"},
      {"a b c 1 2 r 3 u abc\r\n", {BanKind::InvalidNumber, 1, 0, "tries"}, "Vantrel bans line 1 has a tries that is not a number"},
      {"a b c 9223372036854775808 r\r\n", {BanKind::InvalidNumber, 1, 0, "banned-at"}, "Vantrel bans line 1 has a banned-at that is not a number"},
      {"\"\" *.*.*.* c 1 r\r\n", {BanKind::EveryoneBanned, 1, 0, {}}, "Vantrel bans line 1 bans every name and every address"},
      {"* * c 1 r\r\n", {BanKind::EveryoneBanned, 1, 0, {}}, "Vantrel bans line 1 bans every name and every address"},
      {"a b c 253402300800 r\r\n", {BanKind::Unstorable, 1, 0, {}}, "Vantrel bans line 1 has a time that cannot be stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto readout = import_vantrel_bans(c.bytes, 0);
    ASSERT_FALSE(readout.has_value());
    EXPECT_EQ(readout.error(), c.error);
    EXPECT_EQ(error_text(readout.error()), c.text);
  }
  EXPECT_TRUE(import_vantrel_bans("a b c 253402300799 r\r\n", 0).has_value());
}

TEST(VantrelBans, ExpiryIsJudgedAgainstNowAndOnlyBansInForceRepeat) {
  constexpr std::int64_t now = 5000;
  const std::string bytes =
      "a 1.1.1.1 op 1 5000 r\r\n"  // expires now: in force
      "b 1.1.1.1 op 1 4999 r\r\n"  // expired
      "c 1.1.1.1 op 1 0 r\r\n"     // never expires
      "A 1.1.1.1 op 1 0 again\r\n" // repeats line 1
      "d 2.2.2.2 op 1 10 old\r\n"  // expired
      "D 2.2.2.2 op 1 0 new\r\n";  // kept: the earlier one had expired
  const auto readout = import_vantrel_bans(bytes, now);
  ASSERT_TRUE(readout.has_value());
  ASSERT_EQ(readout->bans.size(), 3u);
  EXPECT_EQ(readout->bans[0].line, 1u);
  EXPECT_EQ(readout->bans[1].line, 3u);
  EXPECT_EQ(readout->bans[2].line, 6u);
  EXPECT_EQ(readout->expired_lines, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(readout->duplicate_lines, (std::vector<std::uint64_t>{4}));

  const auto at_zero = import_vantrel_bans(bytes, 0);
  ASSERT_TRUE(at_zero.has_value());
  EXPECT_TRUE(at_zero->expired_lines.empty());
}

} // namespace
} // namespace kestrum
