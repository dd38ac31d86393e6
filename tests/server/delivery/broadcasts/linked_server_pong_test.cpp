/*
 * Checks how a linked server's pong is paired with the ping that asked for it and turned into a
 * channel line. match_server_pong is a plain search over a given list and reports the index it
 * matched; PendingServerPings keeps such a list itself, adding on each ping, removing on each
 * answer and dropping what is old or too many. Time is passed in as a 32-bit millisecond count, so
 * no test waits.
 */
#include "delivery/broadcasts/linked_server_pong.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkedServerPong, AReplyToAPendingPingRendersItsChannelAndHost) {
  // beta has two pending pings, so a pong from it shows which one is taken.
  const std::vector<PendingServerPing> pending{{"#ops", "alpha", "alpha.host", 1000},
                                               {"#lobby", "beta", "beta.host", 1000},
                                               {"#ops", "beta", "beta.host", 1000}};
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t now_ms;
    // The index into pending and the line for that ping's channel; absent when no ping matches.
    std::optional<ServerPongMatch> match;
  };
  // The channel comes from the pending ping, not from the pong: beta's text says #ops, yet the
  // line goes to #lobby. The time, however, comes from the text, not from the 1000 in the list.
  // For the wrapped clock, 296 ms remain up to 2^32 and 1704 follow, which makes 2000, written as
  // 2.000.
  const Case cases[] = {
      {"the channel and host of the first ping of that server", "beta pingall #ops 1000", 1250,
       ServerPongMatch{1, "#lobby Server Pong from beta.host: 250 Ms."}},
      {"the clock wrapped round", "alpha pingall #ops 4294967000", 1704,
       ServerPongMatch{0, "#ops Server Pong from alpha.host: 2.000 Ms."}},
      {"a leading plus sign", "alpha pingall #ops +10", 20,
       ServerPongMatch{0, "#ops Server Pong from alpha.host: 10 Ms."}},
      {"a lone plus sign counts as 0", "alpha pingall #ops +", 20,
       ServerPongMatch{0, "#ops Server Pong from alpha.host: 0 Ms."}},
      {"a letter in the time counts as 0", "alpha pingall #ops 1x", 20,
       ServerPongMatch{0, "#ops Server Pong from alpha.host: 0 Ms."}},
      {"the server name compared exactly", "ALPHA pingall #ops 10", 20, std::nullopt},
      {"the name is the server name, not the host", "beta.host pingall #ops 1000", 1250, std::nullopt},
      {"a server that was never pinged", "gamma pingall #ops 1000", 1250, std::nullopt},
      {"three fields", "beta pingall #ops", 1250, std::nullopt},
      {"five fields", "beta pingall #ops 10 more", 1250, std::nullopt},
      {"another second word", "beta PINGALL #ops 1000", 1250, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(match_server_pong(c.text, ProtocolLanguage::English, pending, c.now_ms), c.match);
  }
}

TEST(LinkedServerPong, EachPendingPingIsAnsweredOnceAndForgottenWhenOld) {
  PendingServerPings pings;
  const auto answer = [&](std::string_view text, std::uint32_t now) {
    return pings.answer(text, ProtocolLanguage::English, now);
  };
  EXPECT_EQ(answer("alpha pingall #ops 100", 200), std::nullopt) << "no ping was sent";
  pings.add({"#ops", "alpha", "alpha.host", 100});
  pings.add({"#lobby", "alpha", "alpha.host", 150});
  // Both pings went to alpha, so the older one is answered first and removed; that leaves #lobby
  // for the next pong.
  EXPECT_EQ(answer("alpha pingall #ops 100", 300), "#ops Server Pong from alpha.host: 200 Ms.");
  EXPECT_EQ(answer("alpha pingall #lobby 150", 300), "#lobby Server Pong from alpha.host: 150 Ms.");
  EXPECT_EQ(answer("alpha pingall #ops 100", 300), std::nullopt) << "a second pong is not announced";

  // Ten minutes on, a ping is forgotten; a pong from its server is then no answer.
  pings.add({"#ops", "beta", "beta.host", 1000});
  // One millisecond past the lifetime is already too late.
  EXPECT_EQ(answer("beta pingall #ops 1000", 1000 + PendingServerPings::kPendingLifeMs + 1),
            std::nullopt);

  // At most kMaxPending are kept: the oldest goes first.
  for (std::size_t i = 0; i <= PendingServerPings::kMaxPending; ++i) {
    pings.add({"#c" + std::to_string(i), "s" + std::to_string(i), "h", 5000});
  }
  EXPECT_EQ(answer("s0 pingall #c0 5000", 5000), std::nullopt);
  EXPECT_EQ(answer("s1 pingall #c1 5000", 5000), "#c1 Server Pong from h: 0 Ms.");
}

} // namespace
} // namespace kestrum
