// A guild peer's user browsing a user behind one of this server's links: what goes to
// the link, what of the link's answer comes back as the peer's stream, and the codes
// given instead of a stream.

#include "linked_commands/guild_link_browse.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/linked_reply_plumbing.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"

namespace kestrum::guild_link_browse_test {
namespace {

// The same neighbour and generation that link_of() gives back, so the frames offered by answer()
// come from the link the request went out on.
const LinkSource kSource{LegacyServerHandle{21}, LinkGeneration{7}};

// One link (generation 7, neighbour 21); what was sent over it.
class BrowseLinks final : public SearchLinkPort {
public:
  // Each frame sent is kept as its type number, a space and its payload, for example `211 bob(st)
  // Carol`.
  std::vector<std::string> sent;
  bool routable = true;

  std::vector<LinkRef> flood(const LinkFrame&) override { return {}; }
  bool server_reachable(std::int32_t) const override { return true; }
  bool any_synchronized() const override { return true; }
  std::vector<LinkRef> downstream_of(const LinkRef&) const override { return {}; }
  bool alive(const LinkRef&) const override { return true; }
  // Generation 7 is the one link that runs. Carol is entered under 7 and can be asked; Gone is
  // entered under 9, for which there is no link.
  std::optional<LinkRef> link_of(std::uint64_t generation) const override {
    return generation == 7 ? std::optional(LinkRef{21, 7}) : std::nullopt;
  }
  // With routable off the frame is not recorded, and the caller learns of it from the false.
  bool send(const LinkRef&, LinkFrame frame) override {
    if (routable) {
      sent.push_back(std::to_string(frame.message_type) + " " + std::string(frame.payload.view()));
    }
    return routable;
  }
  std::vector<std::int32_t> servers_over(const std::vector<LinkRef>&) const override { return {}; }
  bool send_as(const LinkRef&, std::int32_t, LinkFrame) override { return false; }
  bool gate_refuses(const LinkRef&) const override { return false; }
};

// Joins the real answers, desk and egress to a fake directory and fake links. Members are built in
// the order they stand and take earlier ones as arguments: egress needs the directory, the desk
// needs links and egress, and answers needs runtime and desk. A member moved above one it needs
// would read something not yet built.
struct GuildLinkBrowseTest : ::testing::Test {
  testing::ShareRuntimeFixture shares;
  DeliveryHarness harness;
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<UserEgress> egress = std::make_shared<UserEgress>(harness.registry, directory, 2048);
  std::shared_ptr<BrowseLinks> links = std::make_shared<BrowseLinks>();
  std::shared_ptr<LinkSearchDesk> desk = std::make_shared<LinkSearchDesk>(LinkSearchDeskParts{
      .links = links, .table = std::make_shared<PendingSearchTable>(), .contributor_index = 0, .egress = egress,
      .spawn = {}});
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  GuildShareAnswers answers{runtime, desk};
  GuildShareAsk ask{"bob", std::string("bob(st)"), "south.example", 1, {}};

  GuildLinkBrowseTest() {
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->shares = std::make_shared<ShareServices>(shares.services());
    directory->add(remote_entry("Carol", 7, 3));
    directory->add(remote_entry("Gone", 9, 4)); // behind a link that no longer runs
    // Far enough ahead that a test which leaves it alone ends by the link's answer and not by
    // time.
    ask.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  }
  std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t> browse(const std::string& target) {
    return shares.run([&] { return answers.browse(ask, target); });
  }
  // Offers a frame as the link would, for the requester `bob(st)`. The result is true while that
  // requester's browse is open, even for a frame that adds no entry, so the tests have to look at
  // the drained files to see what was used.
  bool answer(std::uint16_t type, std::string payload) {
    return offer_link_browse_relay(*egress, kSource, "bob(st)",
                                   protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))}, true);
  }
  // The stream's entries (their file names) and its completion.
  std::pair<std::vector<std::string>, std::optional<GuildBrowseCompletion>> drain(GuildBrowseStream& stream) {
    std::vector<std::string> files;
    // Takes entries until next() gives none and asks for the completion after that, so the stream
    // must come to an end for the loop to leave.
    while (auto entry = shares.run([&] { return stream.next(); })) {
      files.push_back(entry->filename);
    }
    return {files, shares.run([&] { return stream.completion(); })};
  }
};

// The target `carol` goes out as the directory spells it, `Carol`, behind the requester's
// qualified name. Of the four frames before the end, the two well-formed 212 lines become entries;
// the malformed one and the 201 are skipped without ending the stream. The number in the end is
// passed on unchanged as the count.
TEST_F(GuildLinkBrowseTest, TheLinksAnswerBecomesThePeersStream) {
  auto stream = browse("carol");
  ASSERT_TRUE(stream);
  EXPECT_EQ(links->sent, (std::vector<std::string>{"211 bob(st) Carol"}));
  EXPECT_TRUE(answer(212, "Carol \"a.mp3\" 0123abcd 4000 128 44100 300"));
  EXPECT_TRUE(answer(212, "Carol not an entry"));
  EXPECT_TRUE(answer(201, "Carol \"x.mp3\" 0123abcd 4000 128 44100 300")); // not a browse answer
  EXPECT_TRUE(answer(212, "Carol \"b.mp3\" 0123abcd 4000 128 44100 300"));
  EXPECT_TRUE(answer(213, "Carol 16777343"));
  const auto [files, completion] = drain(**stream);
  EXPECT_EQ(files, (std::vector<std::string>{"a.mp3", "b.mp3"}));
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->name, "Carol");
  EXPECT_EQ(completion->count, 16777343U);
  // Resets the unique_ptr inside the expected, which destroys the stream although `stream` still
  // counts as holding a value.
  stream->reset();
  EXPECT_FALSE(answer(212, "Carol \"c.mp3\" 0123abcd 4000 128 44100 300")) << "the registration left with it";
}

// No frame is offered and the deadline from the constructor is put back to its default value, so
// drain() has to come back without help from the link. The missing completion tells this apart
// from a browse that the link did end.
TEST_F(GuildLinkBrowseTest, TheDeadlineEndsAStreamWhoseLinkNeverAnswers) {
  ask.deadline = {};
  auto stream = browse("carol");
  ASSERT_TRUE(stream);
  const auto [files, completion] = drain(**stream);
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(completion);
}

TEST_F(GuildLinkBrowseTest, RefusalsComeAsOutcomeCodes) {
  // Held to the end of the test: it keeps the browse of Carol for `bob(st)` open, which the case
  // with outcome 4 runs into.
  auto open = browse("carol");
  ASSERT_TRUE(open);
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> qualified;
    bool routable;
    std::uint8_t outcome;
  };
  // The unroutable case asks as `eve(st)`, so that the browse already open for `bob(st)` plays no
  // part in its outcome.
  const Case cases[] = {
      {"nobody of that name here or behind a link", "nobody", "bob(st)", true, 1},
      {"behind a link that no longer runs", "gone", "bob(st)", true, 1},
      {"the request cannot be routed", "carol", "eve(st)", false, 1},
      {"the same browse is open", "carol", "bob(st)", true, 4},
      {"no name the links know the requester by", "carol", std::nullopt, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ask.requester_qualified = c.qualified;
    links->routable = c.routable;
    const auto result = browse(c.target);
    // Fatal, because error() may be read only when the expected holds no value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.outcome);
  }
  // Repeats the failed browse for `eve(st)` over a link that sends again. A registration left from
  // the failure would be met as the same browse being open, which is outcome 4.
  links->routable = true;
  ask.requester_qualified = "eve(st)";
  EXPECT_TRUE(browse("carol")) << "an unroutable browse leaves no registration behind";
}

// The number must fill the rest of the payload and fit into 32 unsigned bits: 4294967295 is kept,
// 4294967296 gives 0. A leading plus is accepted and a minus is not, and `12x` gives 0 instead of
// 12. The name is read in all these rows, even where the number fails.
TEST(LinkBrowseEnd, TheEndsNameAndNumber) {
  struct Case {
    std::string payload;
    std::string name;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"carol 12", "carol", 12},         {"carol +12", "carol", 12},       {"carol 12x", "carol", 0},
      {"carol +", "carol", 0},           {"carol 4294967296", "carol", 0}, {"carol 4294967295", "carol", 4294967295U},
      {"carol", "carol", 0},             {"carol -1", "carol", 0},         {"carol ", "carol", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const GuildBrowseCompletion end = read_link_browse_end(c.payload);
    EXPECT_EQ(end.name, c.name);
    EXPECT_EQ(end.count, c.count);
  }
}

} // namespace
} // namespace kestrum::guild_link_browse_test
