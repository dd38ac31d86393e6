// The checks of the ban routes: forbidden characters, overlong parts, address masks,
// durations and reasons, and the unban's mask.

#include "admin/management/ban_requests.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// An absent part and an empty one are different inputs here, hence the optionals; both have to be
// tried.
struct AddBanCase {
  std::optional<std::string> username;
  std::optional<std::string> address;
  std::optional<std::uint64_t> duration;
  std::string reason;
  std::string expected; // the mask and the reason, or the error word
};

// Folds success and failure into one string, so that a single comparison covers the mask, the
// reason and the error word.
std::string outcome_of(const AddBanCase& c) {
  const auto ban = validate_add_ban({c.username, c.address, c.duration, c.reason});
  return ban ? ban->mask + " [" + ban->reason + "]" : std::string(ban.error());
}

TEST(BanRequests, AddBanChecksTargetDurationAndReason) {
  const std::string target = "invalid_ban_target";
  const std::string duration = "invalid_ban_duration";
  // The mask is user!address, with * for a part left out. Blank parts count as left out, and a
  // target of nothing but * is refused, while ** passes. Each part may have 50 characters. A
  // duration may be absent, 0, or from 60 to 2147483647. Spaces around a reason are trimmed, but a
  // tab inside or a newline at the end is refused.
  const AddBanCase cases[] = {
      {" amy ", {}, {}, "", "amy!* []"},
      {"a b", {}, {}, "", target},
      {"a\tb", {}, {}, "", target},
      {"a\xE3\x80\x80"
       "b",
       {},
       {},
       "",
       target}, // an ideographic space inside
      {"amy!", {}, {}, "", target},
      {"a\"b", {}, {}, "", target},
      {"a\x01", {}, {}, "", target},
      {{}, "2001:db8::/64", {}, "", "*!2001:db8::/64 []"},
      {{}, "2001:db8::*", {}, "", target},
      {{}, "10.0.*.*", {}, "", "*!10.0.*.* []"},
      {"*", "*", {}, "", target},
      {" ", "", {}, "", target},
      {{}, {}, {}, "", target},
      {"**", {}, {}, "", "**!* []"},
      // A part no user name or address is as long as.
      {std::string(50, 'n'), {}, {}, "", std::string(50, 'n') + "!* []"},
      {std::string(51, 'n'), {}, {}, "", target},
      {{}, std::string(51, '1'), {}, "", target},
      {"amy", {}, 0, "", "amy!* []"},
      {"amy", {}, 59, "", duration},
      {"amy", {}, 60, "", "amy!* []"},
      {"amy", {}, 2147483647, "", "amy!* []"},
      {"amy", {}, 2147483648ULL, "", duration},
      {"amy", {}, {}, "  spam  ", "amy!* [spam]"},
      {"amy", {}, {}, "sp\tam", "invalid_ban_reason"},
      {"amy", {}, {}, "spam\n", "invalid_ban_reason"},
  };
  for (const AddBanCase& c : cases) {
    EXPECT_EQ(outcome_of(c), c.expected)
        << c.username.value_or("-") << " " << c.address.value_or("-");
  }
}

TEST(BanRequests, UnbanMaskRefusesWhatTheAddRefuses) {
  // The name is trimmed but keeps its capital letter.
  EXPECT_EQ(validate_unban({" Amy ", {}, "x"}).value(), "Amy!*");
  EXPECT_EQ(validate_unban({{}, "::1", ""}).value(), "*!::1");
  EXPECT_EQ(validate_unban({"a!b", {}, ""}).error(), "invalid_ban_target");
  // A lone * is refused here too, so an unban cannot name everyone.
  EXPECT_EQ(validate_unban({"*", {}, ""}).error(), "invalid_ban_target");
  // Plain spaces alone do not count as forbidden characters; the cases above refuse a space only
  // inside a name.
  EXPECT_FALSE(ban_mask_has_forbidden_char("  "));
}

} // namespace
} // namespace kestrum
