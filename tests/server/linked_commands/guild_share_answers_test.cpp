// The share index as guild peers reach it: the outcome codes given instead of a stream
// (paused, remote search off, not a search, nobody of that name, an ignoring target),
// and a peer's search that also goes to the linked servers.

#include "linked_commands/guild_share_answers.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "linked_commands/link_search_desk.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/linked_commands/recording_search_links.hpp"
#include "server/support/share_runtime_fixture.hpp"

namespace kestrum::guild_share_answers_test {
namespace {

// The share limits of a server whose sharing and searching are paused.
ShareLimits paused_shares() {
  ShareLimits limits;
  limits.search_paused = true;
  return limits;
}


struct GuildShareAnswersTest : ::testing::Test {
  testing::ShareRuntimeFixture shares;
  DeliveryHarness harness;
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  GuildShareAnswers answers{runtime};
  GuildShareAsk ask{"bob", std::string("bob(south.example)"), "south.example", 1, {}};

  GuildShareAnswersTest() {
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->shares = std::make_shared<ShareServices>(shares.services());
  }
  std::optional<std::uint8_t> search_outcome(const std::string& query) {
    auto result = shares.run([&] { return answers.search(ask, query, 5); });
    return result ? std::nullopt : std::optional(result.error());
  }
  std::optional<std::uint8_t> browse_outcome(const std::string& target) {
    auto result = shares.run([&] { return answers.browse(ask, target); });
    return result ? std::nullopt : std::optional(result.error());
  }
};

TEST_F(GuildShareAnswersTest, RefusalsComeAsOutcomeCodes) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal ivy = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  EXPECT_EQ(browse_outcome("nobody"), 1);
  EXPECT_EQ(browse_outcome("ivy"), 2);
  EXPECT_EQ(search_outcome("MAX_RESULTS 5"), 0) << "no FILENAME CONTAINS: not a search request";

  RuntimeLimits limits;
  limits.remote_search_enabled = false;
  runtime->runtime_limits.store(limits);
  EXPECT_EQ(search_outcome("FILENAME CONTAINS \"x\""), 5);
  runtime->runtime_limits.store(RuntimeLimits{});

  runtime->share_limits.store(paused_shares());
  EXPECT_EQ(search_outcome("FILENAME CONTAINS \"x\""), 5);
  EXPECT_EQ(browse_outcome("alice"), 5);
}

// Links for the guild's searches: what is flooded, and the links it went out on.
class GuildAnswerLinks final : public testing::RecordingSearchLinks {
public:
  GuildAnswerLinks() { links = {{21, 7}, {22, 8}}; }
  std::optional<LinkRef> link_of(std::uint64_t) const override { return std::nullopt; }
  bool send(const LinkRef&, LinkFrame) override { return true; }
  std::vector<std::int32_t> servers_over(const std::vector<LinkRef>&) const override { return {}; }
  bool send_as(const LinkRef&, std::int32_t, LinkFrame) override { return true; }
  bool gate_refuses(const LinkRef&) const override { return false; }
  // The peer id under which a search awaits the server reached over the link of `generation`.
  std::uint64_t peer_of(std::uint64_t generation) const {
    const auto link = std::ranges::find(links, generation, &LinkRef::generation);
    return link == links.end() ? 0 : search_peer_id(link->server_id, generation);
  }
};

struct GuildSearchAcrossLinksTest : GuildShareAnswersTest {
  std::shared_ptr<GuildAnswerLinks> links = std::make_shared<GuildAnswerLinks>();
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::shared_ptr<LinkSearchDesk> desk = std::make_shared<LinkSearchDesk>(LinkSearchDeskParts{
      .links = links, .table = table, .contributor_index = 0, .egress = nullptr, .spawn = {}});
  GuildShareAnswers across{runtime, desk};

  GuildSearchAcrossLinksTest() { ask.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5); }

  std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>> search(const std::string& query) {
    auto result = shares.run([&] { return across.search(ask, query, 5); });
    EXPECT_TRUE(result);
    return result ? std::move(*result) : nullptr;
  }
  // A linked server's result for bob, as the 8018 family hands it to the table.
  void link_result(std::uint64_t generation, std::string_view line) {
    const SearchPeer peer{0, links->peer_of(generation)};
    for (const PendingSearchTable::Match& match : table->awaiting("bob(south.example)", peer)) {
      (void)table->push_result(match.key, match.sequence, peer,
                               protocol::encode_frame(201, line, 2048).value());
    }
  }
  std::vector<std::string> drain(GuildShareStream<protocol::GuildSearchEntry>& stream) {
    std::vector<std::string> owners;
    for (;;) {
      auto entry = shares.run([&] { return stream.next(); });
      if (!entry) {
        return owners;
      }
      owners.push_back(entry->nick);
    }
  }
};

TEST_F(GuildSearchAcrossLinksTest, ThePeersSearchGoesToTheLinksUnderItsQualifiedName) {
  auto stream = search("FILENAME CONTAINS \"song\"");
  ASSERT_TRUE(stream);
  EXPECT_EQ(links->flooded, (std::vector<std::string>{"bob(south.example) FILENAME CONTAINS \"song\""}));
  link_result(7, "\"a.mp3\" 0123abcd 4000 128 44100 300 carol 16777343 3");
  link_result(8, "not a result line");
  link_result(8, "\"b.mp3\" 0123abcd 4000 128 44100 300 dave 16777343 3");
  (void)table->end_peer_of_nick("bob(south.example)", {0, links->peer_of(7)});
  links->dead = {{22, 8}}; // the other link goes away without its end
  EXPECT_EQ(drain(*stream), (std::vector<std::string>{"carol", "dave"}));
  stream.reset();
  EXPECT_FALSE(table->contains(PendingSearchKey{"bob(south.example)", SessionHandle{SessionId{}, 1}}))
      << "the entry leaves with the stream";
}

TEST_F(GuildSearchAcrossLinksTest, SomeSearchesStayHere) {
  struct Case {
    const char* what;
    std::string query;
    std::optional<std::string> qualified;
  };
  const Case cases[] = {
      {"LOCAL_ONLY", "FILENAME CONTAINS \"song\" LOCAL_ONLY", std::string("bob(south.example)")},
      {"no qualified name for the links", "FILENAME CONTAINS \"song\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ask.requester_qualified = c.qualified;
    auto stream = search(c.query);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(links->flooded.empty());
    EXPECT_TRUE(drain(*stream).empty());
  }
  // The provider's deadline ends the links' part even while a link still owes its end.
  ask.requester_qualified = "bob(south.example)";
  auto stream = search("FILENAME CONTAINS \"song\"");
  ASSERT_TRUE(stream);
  ask.deadline = {};
  auto late = search("FILENAME CONTAINS \"tune\"");
  ASSERT_TRUE(late);
  EXPECT_EQ(links->flooded.size(), 2U);
  EXPECT_TRUE(drain(*late).empty());
}

} // namespace
} // namespace kestrum::guild_share_answers_test
