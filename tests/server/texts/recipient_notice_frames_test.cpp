#include "texts/recipient_notice_frames.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/repeated_text.hpp"

namespace kestrum {
namespace {

const std::string kA = "\xE3\x81\x82"; // あ: 3 bytes in UTF-8, 2 in CP932

TEST(RecipientNoticeFrames, FittingErrorTextAtTheLimitInBothCodePages) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"ASCII exactly at the limit", std::string(40, 'x'), 40, true},
      {"ASCII one byte over", std::string(41, 'x'), 40, false},
      {"UTF-8 exactly at the limit, CP932 below", testing::repeated_text(kA, 10), 30, true},
      {"UTF-8 one byte over", testing::repeated_text(kA, 10), 29, false},
      {"CP932 exactly at the limit, UTF-8 over", testing::repeated_text(kA, 10), 20, false},
      {"CP932 one byte over", testing::repeated_text(kA, 10), 19, false},
      // U+1F600 has no CP932 form and becomes "?" there; UTF-8 decides.
      {"unmappable, UTF-8 at the limit", "ab\xF0\x9F\x98\x80", 6, true},
      {"unmappable, UTF-8 one over", "ab\xF0\x9F\x98\x80", 5, false},
  };
  for (const auto& c : cases) {
    const RefusalTextRenderer render = [&](std::uint8_t) {
      return std::optional<std::string>(c.text);
    };
    const auto fitted = fitting_error_text(render, c.limit, 0);
    EXPECT_EQ(fitted.has_value(), c.fits) << c.name;
    if (fitted) {
      EXPECT_EQ(*fitted, c.text) << c.name;
    }
  }
  const RefusalTextRenderer none = [](std::uint8_t) { return std::optional<std::string>(); };
  EXPECT_FALSE(fitting_error_text(none, 100, 7).has_value()) << "a code without a text";
}

} // namespace
} // namespace kestrum
