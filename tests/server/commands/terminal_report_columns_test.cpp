/*
 * Feeds two local and four remote terminals to the report column functions and compares each
 * column with a list of strings. Columns that take both lists put local terminals first; the data
 * ports come from local ones alone, so that column has two entries and the full ones six.
 */
#include "commands/terminal_report_columns.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using Strings = std::vector<std::string>;

TEST(TerminalReportColumns, LocalThenRemoteTerminals) {
  const std::vector<TerminalReportLocal> local = {
      {.data_port = 6699, .port = 50001, .client = "WinMX 3.31", .encrypted = false,
       .ipv4 = std::array<std::uint8_t, 4>{192, 0, 2, 7}},
      {.data_port = 0, .port = 50002, .client = "Tessilo", .encrypted = true, .ipv4 = std::nullopt},
  };
  TerminalReportRemote v6{.port = 6257, .client = "remote-v6",
                          .address_kind = TerminalReportRemote::AddressKind::Ipv6};
  v6.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  TerminalReportRemote mapped{.port = 1, .client = "remote-mapped",
                              .address_kind = TerminalReportRemote::AddressKind::Ipv6};
  mapped.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 9};
  TerminalReportRemote v4{.port = 2, .client = "remote-v4",
                          .address_kind = TerminalReportRemote::AddressKind::Ipv4};
  v4.address[0] = 203;
  v4.address[3] = 1;
  const TerminalReportRemote none{.port = 3, .client = "remote-none"};
  const std::vector<TerminalReportRemote> remote = {v6, mapped, v4, none};

  EXPECT_EQ(terminal_data_ports(local), (Strings{"6699", "0"}));
  EXPECT_EQ(terminal_ports(local, remote), (Strings{"50001", "50002", "6257", "1", "2", "3"}));
  EXPECT_EQ(terminal_addresses(local, remote),
            (Strings{"192.0.2.7", "0.0.0.0", "2001:db8::1", "198.51.100.9", "203.0.0.1",
                     "0.0.0.0"}));
  EXPECT_EQ(terminal_clients(local, remote, ProtocolLanguage::English),
            (Strings{"WinMX 3.31", "Tessilo [encrypted]", "remote-v6", "remote-mapped",
                     "remote-v4", "remote-none"}));
  EXPECT_EQ(terminal_clients(local, {}, ProtocolLanguage::Japanese)[1],
            "Tessilo [\xE6\x9A\x97\xE5\x8F\xB7\xE5\x8C\x96]");
}

} // namespace
} // namespace kestrum
