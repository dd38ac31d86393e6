/*
 * Feeds message types and payloads to parse_transfer_status. Four types become bare start and end
 * events whatever text they carry, and 8112 becomes a report of four numbers. Other types tried
 * give nothing, as does a report with fewer than four words, while a bad word spoils only its own
 * field.
 */
#include "protocol/shares/transfer_status.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

using StatusKind = TransferStatusChange::Kind;

TEST(TransferStatus, StartAndEndReportsIgnoreTheirPayload) {
  struct Case {
    std::uint16_t type;
    StatusKind kind;
  };
  for (const Case& c : std::vector<Case>{{218, StatusKind::DownloadStarted},
                                         {219, StatusKind::DownloadEnded},
                                         {220, StatusKind::UploadStarted},
                                         {221, StatusKind::UploadEnded}}) {
    SCOPED_TRACE(c.type);
    const auto change = parse_transfer_status(c.type, "whatever is here");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->kind, c.kind);
  }
  // This payload would make a valid 8112 report, so the type alone causes the refusal.
  EXPECT_FALSE(parse_transfer_status(8113, "1 2 3 4"));
  EXPECT_FALSE(parse_transfer_status(217, ""));
}

TEST(TransferStatus, StatusReportReadsFourFigures) {
  struct Case {
    std::string_view payload;
    std::optional<TransferStatusChange> expected;
  };
  // An unreadable count cannot be told from a real 0, but an unreadable third or fourth figure
  // can, since those two are optional. 40000 reads as 0 although the field could hold it: the
  // accepted maximum is 32767.
  const auto report = [](std::uint16_t d, std::uint16_t u, std::optional<std::uint16_t> third,
                         std::optional<std::uint16_t> fourth) {
    return TransferStatusChange{StatusKind::StatusReport, d, u, third, fourth};
  };
  for (const Case& c : std::vector<Case>{
           {"1 2 3 4", report(1, 2, 3, 4)},
           {"1 2 3 4 extra", report(1, 2, 3, 4)},
           // Negative or unreadable counts are 0; negative or unreadable figures absent.
           {"-3 x -1 y", report(0, 0, std::nullopt, std::nullopt)},
           {"0x10 $20 0 32767", report(16, 32, 0, 32767)},
           // Outside the 16-bit range: not a 16-bit number.
           {"40000 7 32768 -32768", report(0, 7, std::nullopt, std::nullopt)},
           {"1 2 3", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(parse_transfer_status(8112, c.payload), c.expected);
  }
}

} // namespace
} // namespace kestrum::protocol
