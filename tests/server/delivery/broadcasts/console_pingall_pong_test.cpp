// The console's pong to a ping-all becomes the round trip in the pinger's channel.

#include "delivery/broadcasts/console_pingall_pong.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// An absent line means that the text is no pong at all, which differs from a pong whose time
// cannot be read.
struct PingAllCase {
  std::string text;
  std::uint32_t now;
  std::optional<std::string> line;
};

TEST(ConsolePingAllPong, OnlyTheConsolesFourFieldAnswer) {
  // The round trip is now minus the sent time in 32-bit arithmetic: 4 - 4294967290 wraps to 10. A
  // time that is not a number, is negative or exceeds 32 bits gives 0 Ms., not the 9 that
  // subtracting zero would give. The name and the second word must match in case, and there must
  // be exactly four fields.
  const PingAllCase cases[] = {
      {"Admin pingall #chat 1000", 1250, "#chat Server Pong from north.example: 250 Ms."},
      {"Admin pingall #chat +250", 500, "#chat Server Pong from north.example: 250 Ms."},
      // The clock wrapped past 2^32 since the ping left.
      {"Admin pingall #chat 4294967290", 4, "#chat Server Pong from north.example: 10 Ms."},
      {"Admin pingall #chat abc", 9, "#chat Server Pong from north.example: 0 Ms."},
      {"Admin pingall #chat -5", 9, "#chat Server Pong from north.example: 0 Ms."},
      {"Admin pingall #chat 42949672960", 9, "#chat Server Pong from north.example: 0 Ms."},
      {"Admin pingall #chat", 9, std::nullopt},
      {"Admin pingall #chat 1 extra", 9, std::nullopt},
      {"Admin PingAll #chat 1", 9, std::nullopt},
      {"admin pingall #chat 1", 9, std::nullopt},
      {"Admin hello #chat 1", 9, std::nullopt},
  };
  for (const PingAllCase& c : cases) {
    EXPECT_EQ(render_pingall_pong(c.text, ProtocolLanguage::English, "Admin", "north.example", c.now),
              c.line)
        << c.text;
  }
}

} // namespace
} // namespace kestrum
