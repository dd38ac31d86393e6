#include "links/frames/link_ban_row.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

LinkFrame ban_frame(std::string_view payload) {
  return LinkFrame{8024, SharedBytes::copy_of(payload)};
}

TEST(LinkBanRow, SplitsMasks) {
  using Split = SplitBanMask;
  const std::vector<std::pair<std::string, Split>> cases = {
      {"bob!10.0.0.1", {"bob", "10.0.0.1"}},
      {"!10.0.0.1", {std::nullopt, "10.0.0.1"}},
      {"10.0.0.1", {std::nullopt, "10.0.0.1"}},
      {"bob", {"bob", std::nullopt}},
      {"bob!", {"bob", std::nullopt}},
      {"*", {std::nullopt, std::nullopt}},
      {"!", {std::nullopt, std::nullopt}},
      {"*.*.*.*", {std::nullopt, std::nullopt}},
      {"*!*.*", {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
      {"a!b!c", {"a", "b!c"}},
      {"Bob!Host.Example", {"Bob", "Host.Example"}},
  };
  for (const auto& [mask, split] : cases) {
    EXPECT_EQ(split_ban_mask(mask), split) << "[" << mask << "]";
  }
}

TEST(LinkBanRow, FullAndShortRows) {
  const auto full = decode_link_ban_row(ban_frame("bob!10.0.0.1 \"Op One\" 100 200 150 x 3 \"too many\""), true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (LinkBanRow{"Op One", "x", "too many", "bob", "10.0.0.1", 100, 200, 150, 3}));
  const auto lenient = decode_link_ban_row(ban_frame("bob op x 200 y u z r"), true);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->banned_at, 0) << "a number that does not read is 0";
  EXPECT_EQ(lenient->last_attempt, 0);

  struct Case {
    const char* name;
    std::string payload;
    bool full;
    std::optional<std::string> reason; // none: refused
  };
  const std::vector<Case> cases = {
      {"7 fields", "bob op 1 2 3 u 4", true, std::nullopt},
      {"9 fields", "bob op 1 2 3 u 4 r x", true, std::nullopt},
      {"3 fields", "bob op 1", false, std::nullopt},
      {"4 fields: empty reason", "bob op 1 2", false, ""},
      {"6 fields: the rest is the reason", "bob op 1 2 spam again", false, "spam again"},
      {"a quoted reason", "bob op 1 2 \"spam again\"", false, "spam again"},
      {"a reason that does not decode", "bob op 1 2 \xFF", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = c.full ? decode_link_ban_row(ban_frame(c.payload), true)
                            : decode_link_ban_row_short(ban_frame(c.payload), true);
    ASSERT_EQ(row.has_value(), c.reason.has_value());
    if (row) {
      EXPECT_EQ(row->reason, *c.reason);
      EXPECT_EQ(row->using_value, "");
      EXPECT_EQ(row->tries, 0);
    }
  }
  EXPECT_EQ(decode_link_ban_row(LinkFrame{8021, SharedBytes::copy_of("a b 1 2 3 u 4 r")}, true),
            std::nullopt);
}

TEST(LinkBanRow, BanPair) {
  LinkBanRow ban;
  ban.address_mask = "192.0.2.0";
  ban.admin = "Op One";
  ban.banned_at = 100;
  ban.expires_at = 0;
  ban.reason = "no spam please";
  const auto pair = build_link_ban_pair("carol", ban, true);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first.message_type, 8014);
  EXPECT_EQ(pair->first.payload.view(), "carol");
  EXPECT_EQ(pair->second.message_type, 8021);
  EXPECT_EQ(pair->second.payload.view(), "*!192.0.2.0 \"Op One\" 100 0 no spam please");
  ban.user_mask = "bob";
  ban.address_mask.reset();
  ban.admin = "";
  EXPECT_EQ(build_link_ban_pair("car ol", ban, true)->second.payload.view(),
            "bob!* \"\" 100 0 no spam please");
  EXPECT_EQ(build_link_ban_pair("car ol", ban, true)->first.payload.view(), "car ol");
  EXPECT_EQ(build_link_ban_pair("\xF0\x9F\x98\x80", ban, false), std::nullopt);
}

} // namespace
} // namespace kestrum
