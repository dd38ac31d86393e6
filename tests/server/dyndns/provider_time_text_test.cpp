#include "dyndns/provider_time_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// 1994-11-06T08:49:37Z, the example date of RFC 9110.
constexpr std::int64_t kExampleDate = 784111777;

TEST(ProviderTimeText, ReadsRetryAfterInBothForms) {
  struct RetryCase {
    const char* value;
    std::int64_t now;
    std::optional<std::uint64_t> wait;
  };
  const std::vector<RetryCase> cases = {
      {"120", 0, 120},
      {" +120\t", 0, 120},
      {"-5", 0, std::nullopt},
      {"+", 0, std::nullopt},
      {"18446744073709551615", 0, 18446744073709551615u},
      {"18446744073709551616", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate - 3600, 3600},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExampleDate + 10, 0},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", kExampleDate, 0},     // the weekday is not checked
      {"Sun, 06 nov 1994 08:49:37 GMT", 0, std::nullopt},     // month case
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0, std::nullopt},     // zone
      {"Sun, 31 Feb 1994 08:49:37 GMT", 0, std::nullopt},     // no such day
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400 - 1, 1},    // a leap day
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0, std::nullopt},
      {"Sun, 06  Nov 1994 08:49:37 GMT", 0, std::nullopt},    // two spaces
      {"12\x7f", 0, std::nullopt},
  };
  for (const RetryCase& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value, c.now), c.wait) << c.value;
  }
}

TEST(ProviderTimeText, ReadsProviderTimestampsInUtcOnly) {
  struct StampCase {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<StampCase> cases = {
      {"1994-11-06T08:49:37Z", kExampleDate},
      {" 1994-11-06T08:49:37.250+00:00 ", kExampleDate},
      {"1994-11-06T08:49:37+09:00", std::nullopt},
      {"1994-11-06T08:49:37", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"1994-13-06T08:49:37Z", std::nullopt},
      {"1994-11-06T08:60:37Z", std::nullopt},
  };
  for (const StampCase& c : cases) {
    EXPECT_EQ(parse_utc_timestamp(c.text), c.seconds) << c.text;
  }
  EXPECT_EQ(month_index("Jan"), 0u);
  EXPECT_EQ(month_index("Dec"), 11u);
  EXPECT_EQ(month_index("DEC"), std::nullopt);
}

} // namespace
} // namespace kestrum
