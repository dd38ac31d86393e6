/*
 * Checks which addresses parse_email_address accepts and, for the others, which error it reports
 * when several could apply. Accepted text comes back with its outer spaces trimmed and its letter
 * case kept.
 */
#include "core/email_address.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(EmailAddress, AcceptsPlainAddressesUnchanged) {
  struct Case {
    std::string text;
    std::string address;
  };
  // The last two rows sit on the limits: 64 characters before the at-sign and 63 in one domain
  // label.
  const std::vector<Case> cases = {
      {"  user@example.com  ", "user@example.com"},
      {"First.Last+tag@Example.COM", "First.Last+tag@Example.COM"},
      {"a@localhost", "a@localhost"},
      {"!#$%&'*+-/=?^_`{|}~@x.y", "!#$%&'*+-/=?^_`{|}~@x.y"},
      {std::string(64, 'l') + "@x.y", std::string(64, 'l') + "@x.y"},
      {"u@" + std::string(63, 'd') + ".com", "u@" + std::string(63, 'd') + ".com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_email_address(c.text), c.address) << c.text;
  }
}

TEST(EmailAddress, RefusesInDetectionOrder) {
  using Refusal = EmailAddressError;
  // 254 bytes in all: 64 + "@" + 63 + "." + 63 + "." + 61.
  const std::string domain =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(61, 'c');
  const std::string long_ok = std::string(64, 'l') + "@" + domain;
  ASSERT_EQ(long_ok.size(), 254U);
  struct Case {
    std::string text;
    EmailAddressError error;
  };
  // The order of the checks is part of the contract. The row with the line break also holds two
  // at-signs, but the line break is what gets reported. The row with the zero byte gives its
  // length, since a plain C string would end there and lose the rest.
  const std::vector<Case> cases = {
      {"   ", Refusal::Empty},
      {std::string("a\0@b", 4), Refusal::ContainsNul},
      {"a@b\r\nBcc: c@d", Refusal::ContainsLineBreak},
      {"\ta@b", Refusal::ContainsControl},
      {"a@b\x7F", Refusal::ContainsControl},
      {"j\xC3\xBCrgen@b", Refusal::NonAscii},
      {long_ok + "x", Refusal::TooLong},
      {std::string(255, '@'), Refusal::TooLong}, // before the at-sign is looked at
      {"ab", Refusal::Malformed},
      {"a@b@c", Refusal::Malformed},
      {std::string(65, 'l') + "@x.y", Refusal::LocalPartTooLong},
      {std::string(64, 'l') + "(@x.y", Refusal::LocalPartTooLong}, // before the syntax
      {"\"a b\"@x.y", Refusal::Malformed},
      {".a@x.y", Refusal::Malformed},
      {"a.@x.y", Refusal::Malformed},
      {"a..b@x.y", Refusal::Malformed},
      {"@x.y", Refusal::Malformed},
      {"a@", Refusal::Malformed},
      {"a@x.y.", Refusal::Malformed},
      {"a@-x.y", Refusal::Malformed},
      {"a@x-.y", Refusal::Malformed},
      {"a@x_y.z", Refusal::Malformed},
      {"a@" + std::string(64, 'd') + ".com", Refusal::Malformed},
  };
  EXPECT_EQ(parse_email_address(long_ok), long_ok);
  for (const Case& c : cases) {
    const auto parsed = parse_email_address(c.text);
    // Stops the test here, because error() may not be called on a result that holds an address.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text << " gave " << error_debug(parsed.error());
  }
}

} // namespace
} // namespace kestrum
