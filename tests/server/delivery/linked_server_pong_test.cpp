#include "delivery/linked_server_pong.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkedServerPong, APongOfAPendingPingAnnouncesTheElapsedTime) {
  const std::vector<PendingServerPing> pending{{"#ops", "alpha.example"},
                                               {"#admins", "beta.example"}};
  struct Case {
    const char* what;
    std::string payload;
    std::uint32_t now_ms;
    std::optional<std::string> announced;
  };
  const Case cases[] = {
      {"a pong answered 250 ms later", "beta.example pingall beta.host 1000", 1250,
       "#admins Server Pong from beta.host: 250 Ms."},
      {"the clock wrapped round", "alpha.example pingall alpha.host 4294967000", 1704,
       "#ops Server Pong from alpha.host: 2.000 Ms."},
      {"a leading plus sign", "alpha.example pingall h +10", 20, "#ops Server Pong from h: 10 Ms."},
      {"a lone plus sign counts as 0", "alpha.example pingall h +", 20,
       "#ops Server Pong from h: 0 Ms."},
      {"a letter in the time counts as 0", "alpha.example pingall h 1x", 20,
       "#ops Server Pong from h: 0 Ms."},
      {"the server name compared exactly", "ALPHA.example pingall h 10", 20, std::nullopt},
      {"\"PINGALL\" is no pong", "alpha.example PINGALL h 10", 20, std::nullopt},
      {"five fields are no pong", "alpha.example pingall h 10 more", 20, std::nullopt},
      {"no pending ping", "gamma.example pingall h 10", 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_server_pong(c.payload, true, ProtocolLanguage::English, pending, c.now_ms),
              c.announced);
  }
}

TEST(LinkedServerPong, AReplyNamingAKnownServerRendersItsHost) {
  const std::vector<ServerNamePair> servers{{"alpha.host", "alpha"}, {"beta.host", "beta"}};
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> rendered;
  };
  const Case cases[] = {
      {"the channel of the reply, the host of the pair", "beta pingall #ops 1000",
       "#ops Server Pong from beta.host: 250 Ms."},
      {"the name is the server name, not the host", "beta.host pingall #ops 1000", std::nullopt},
      {"an unknown server", "gamma pingall #ops 1000", std::nullopt},
      {"three fields", "beta pingall #ops", std::nullopt},
      {"another second word", "beta ping #ops 1000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_pong_reply(c.text, ProtocolLanguage::English, servers, 1250), c.rendered);
  }
}

} // namespace
} // namespace kestrum
