#include "protocol/session/server_control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(ServerControl, Decodes) {
  using Kind = ServerControlKind;
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<ServerControl> expected;
  };
  const std::vector<Case> cases = {
      {10100, "peer1 8888", ServerControl{Kind::Connect, "peer1"}},
      {10100, "\"\" 8888", ServerControl{Kind::Connect, ""}},
      {10100, "", Malformed{}},
      {10101, " peer1 going down ", ServerControl{Kind::Disconnect, "peer1 going down"}},
      {10110, "\t\r\n\fpeer1\t", ServerControl{Kind::Kill, "peer1"}},
      {10111, "peer1", ServerControl{Kind::Remove, "peer1"}},
      {10110, "   ", Malformed{}},
      {10111, "", Malformed{}},
      // Vertical tab is not one of the whitespace bytes cut off.
      {10101, "\vpeer1", ServerControl{Kind::Disconnect, "\vpeer1"}},
      {10102, "peer1", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_server_control(Frame{c.type, SharedBytes::copy_of(c.payload)}), c.expected);
  }
}

} // namespace
} // namespace kestrum::protocol
