#include "links/extended_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kReportGiB = std::uint64_t{1} << 30;

class ExtendedReportTest : public ::testing::Test {
protected:
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

ExtendedReportRow row(std::string name, std::uint64_t slots, std::uint8_t hub = 0) {
  return ExtendedReportRow{std::move(name), "console", 1, slots, 2, 0, 8888, hub};
}

TEST_F(ExtendedReportTest, RowLineLayout) {
  const ExtendedReportRow server{"srv", "Operator", 12, 40, 3456, 3 * kReportGiB, 8888, 0};
  EXPECT_EQ(format_report_row(server, true), "srv 8888 12 40 3456 3 Operator");

  ExtendedReportRow small = server;
  small.bytes = kReportGiB - 1;
  EXPECT_EQ(format_report_row(small, false), "srv 8888 12 40 3456 0 Operator");
  EXPECT_TRUE(lines.empty());
}

TEST_F(ExtendedReportTest, HideSettingLeavesOutSmallServersAndHubs) {
  struct Case {
    const char* name;
    ExtendedReportRow row;
    bool shown_when_hiding;
  };
  const std::vector<Case> cases = {
      {"nine slots", row("a", 9), false},
      {"ten slots", row("b", 10), true},
      {"hub with many slots", row("c", 500, 1), false},
      {"no slots", row("d", 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_report_row(c.row, true).has_value(), c.shown_when_hiding);
    EXPECT_TRUE(format_report_row(c.row, false).has_value());
  }
}

TEST_F(ExtendedReportTest, RowThatCp932CannotHoldIsDroppedWithADiagnostic) {
  EXPECT_EQ(format_report_row(row("caf\xc3\xa9\xf0\x9f\x98\x80", 20), false), std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_EXTENDED_REPORT_DEGRADED row-not-cp932\n"});
  // Japanese text is fine.
  EXPECT_TRUE(format_report_row(row("\xe3\x81\x82", 20), false));
}

TEST_F(ExtendedReportTest, BuildsHeaderAndSortedLinesWithTotalsOverEveryRow) {
  const std::vector<ExtendedReportRow> rows = {
      {"local", "me", 5, 50, 100, 2 * kReportGiB, 8888, 0},
      {"small", "s", 1, 9, 10, kReportGiB / 2, 7777, 0},            // hidden
      {"hub", "h", 2, 100, 20, kReportGiB / 2, 6666, 1},            // hidden
      {"bad\xf0\x9f\x98\x80", "x", 3, 30, 30, kReportGiB, 5555, 0}, // dropped
      {"alpha", "a", 4, 10, 40, 0, 4444, 0},
  };
  const std::string report = build_extended_report(rows, true);
  EXPECT_EQ(report,
            "2 15 199 200 4\r\n"
            "alpha 4444 4 10 40 0 a\r\n"
            "local 8888 5 50 100 2 me\r\n");
  EXPECT_EQ(lines.size(), 1u);

  lines.clear();
  const std::string everything = build_extended_report(rows, false);
  EXPECT_TRUE(everything.starts_with("4 15 199 200 4\r\n")) << everything;
  EXPECT_EQ(lines.size(), 1u); // the row CP932 cannot hold is still left out
}

TEST_F(ExtendedReportTest, EmptyReportAndSaturatingTotals) {
  EXPECT_EQ(build_extended_report({}, false), "0 0 0 0 0\r\n");

  const std::uint64_t max = ~std::uint64_t{0};
  const std::vector<ExtendedReportRow> rows = {{"a", "", max, 1, 0, max, 1, 0},
                                               {"b", "", 1, 1, 0, max, 1, 0}};
  const std::string report = build_extended_report(rows, false);
  EXPECT_TRUE(report.starts_with("2 18446744073709551615 2 0 17179869183\r\n")) << report;
}

TEST_F(ExtendedReportTest, EncodesTheFinishedReportInCp932) {
  const auto encoded = encode_extended_report("1 0 0 0 0\r\n\xe3\x81\x82 1 0 0 0 0 x\r\n");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, "1 0 0 0 0\r\n\x82\xa0 1 0 0 0 0 x\r\n");
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(encode_extended_report("\xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_EXTENDED_REPORT_DEGRADED encode\n"});
}

TEST_F(ExtendedReportTest, PrependedLocalRowIsNeverAHub) {
  const std::vector<ExtendedReportRow> linked = {row("b", 10, 1), row("c", 10)};
  const auto all = prepend_extended_report_row(row("local", 10, 1), linked);
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].name, "local");
  EXPECT_EQ(all[0].linked_state, 0);
  EXPECT_EQ(all[1].name, "b");
  EXPECT_EQ(all[1].linked_state, 1);
  EXPECT_EQ(all[2].name, "c");
}

} // namespace
} // namespace kestrum
