// The number fields of link payloads and frames: every width in plain decimal at its
// extremes, the separator rule of both writer forms, and the shortest round-trip text of
// floating-point values (never in exponent form).

#include "links/frames/link_frame_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkWriterNumbers, EachWidthIsPlainDecimalAtItsExtremes) {
  struct Case {
    const char* name;
    std::function<void(LinkFrameWriter&)> push;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"u64 0", [](LinkFrameWriter& w) { w.push_u64(0); }, "0"},
      {"i32 min",
       [](LinkFrameWriter& w) { w.push_i32(std::numeric_limits<std::int32_t>::min()); },
       "-2147483648"},
      {"i64 min",
       [](LinkFrameWriter& w) { w.push_i64(std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {"u64 max",
       [](LinkFrameWriter& w) { w.push_u64(std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPayloadWriter writer(true);
    c.push(writer);
    EXPECT_EQ(writer.payload(), c.text);
  }
}

TEST(LinkWriterNumbers, TheFirstFieldHasNoSeparatorInEitherForm) {
  LinkPayloadWriter payload(true);
  payload.push_u64(7);
  payload.push_i32(0);
  EXPECT_EQ(std::move(payload).take_payload(), "7 0");

  LinkFrameWriter frame(8012, true, true);
  frame.push_i64(5);
  frame.push_f64(12.0);
  const auto bytes = std::move(frame).finish(100, true);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->view(), std::string("\x00\x04\x1f\x4c", 4) + "5 12");
}

TEST(LinkWriterNumbers, FloatsAreTheShortestFixedTextThatReadsBack) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {3.0, "3"},
      {2.0, "2"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LinkFrameWriter writer(true);
    writer.push_f64(c.value);
    EXPECT_EQ(writer.payload(), c.text);
  }
  // The extremes of the range read back exactly, without an exponent.
  for (const double value : {std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(), 1.0 / 3.0}) {
    LinkFrameWriter writer(true);
    writer.push_f64(value);
    const std::string text(writer.payload());
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

} // namespace
} // namespace kestrum
