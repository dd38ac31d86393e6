/*
 * Checks how a pong text from a linked server becomes the line shown in a channel. Each case hands
 * render_pong_reply a text, the same two known servers and a clock value, then compares the
 * rendered line, or nothing where the text is refused. A usable text has four fields: server name,
 * the word pingall, channel and sending time.
 */
#include "delivery/linked_server_pong.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkedServerPong, AReplyNamingAKnownServerRendersItsHost) {
  // Each pair is host first, server name second. The reply is matched on the name and the host is
  // printed.
  const std::vector<ServerNamePair> servers{{"alpha.host", "alpha"}, {"beta.host", "beta"}};
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t now_ms;
    std::optional<std::string> rendered;
  };
  // The time shown is the clock minus the sending time in 32-bit arithmetic: 1250 - 1000 is 250,
  // and across the wrap 4294967000 leaves 296 to the turn, plus 1704 makes 2000, printed as 2.000.
  // An unreadable time gives 0 Ms. and not 20, so it is the result that becomes 0, not the sending
  // time.
  const Case cases[] = {
      {"the channel of the reply, the host of the pair", "beta pingall #ops 1000", 1250,
       "#ops Server Pong from beta.host: 250 Ms."},
      {"the clock wrapped round", "alpha pingall #ops 4294967000", 1704,
       "#ops Server Pong from alpha.host: 2.000 Ms."},
      {"a leading plus sign", "alpha pingall #ops +10", 20, "#ops Server Pong from alpha.host: 10 Ms."},
      {"a lone plus sign counts as 0", "alpha pingall #ops +", 20,
       "#ops Server Pong from alpha.host: 0 Ms."},
      {"a letter in the time counts as 0", "alpha pingall #ops 1x", 20,
       "#ops Server Pong from alpha.host: 0 Ms."},
      {"the server name compared exactly", "ALPHA pingall #ops 10", 20, std::nullopt},
      {"the name is the server name, not the host", "beta.host pingall #ops 1000", 1250, std::nullopt},
      {"an unknown server", "gamma pingall #ops 1000", 1250, std::nullopt},
      {"three fields", "beta pingall #ops", 1250, std::nullopt},
      {"five fields", "beta pingall #ops 10 more", 1250, std::nullopt},
      {"another second word", "beta PINGALL #ops 1000", 1250, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_pong_reply(c.text, ProtocolLanguage::English, servers, c.now_ms), c.rendered);
  }
}

} // namespace
} // namespace kestrum
