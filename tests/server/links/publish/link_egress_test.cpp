// The link side of user delivery over a real link registry: frames to users and servers
// behind links, the route status, pong rendering, and the removal of stored servers.

#include "links/publish/link_egress.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

class LinkEgressTest : public testing::LinkRuntimeFixture {
protected:
  // Freezes the payload into shared bytes, so one frame can be handed to several sends, as the
  // first test does with its message.
  static LinkFrame frame(std::uint16_t type, std::string payload) {
    return LinkFrame{type, protocol::SharedBytes::freeze(std::move(payload))};
  }
};

TEST_F(LinkEgressTest, FramesReachOnlyTheLinkOfTheirGeneration) {
  // Generation 5 lets the cases below name an older link (4) and a later one (6); both must be
  // refused, as the generation has to match exactly.
  auto outbox = link("peer", 20, LinkSessionState::Synchronized, 5);
  {
    auto guard = runtime->registry().lock();
    ASSERT_TRUE(guard->topology().add_remote_server("peer", 30, "far.example"));
  }
  const LinkFrame message = frame(205, "alice bob hi");
  struct Case {
    const char* what;
    std::string nick;
    std::int32_t server;
    std::uint64_t generation;
    std::vector<std::string> received; // empty: refused
  };
  // A frame for a user is wrapped in an 8100 with the inner type and the nick in front. For server
  // 30 that goes into an 8007 as well: 30, the origin 7, then 8100 and its payload. The fields are
  // split at spaces, so "bo b" would read as the nick "bo" and a payload starting with "b".
  const Case cases[] = {
      {"the peer's own user", "bob", 20, 5, {"8100:205 bob alice bob hi"}},
      {"a user behind the peer", "bob", 30, 5, {"8007:30 7 8100 205 bob alice bob hi"}},
      {"a replaced link (newer generation)", "bob", 20, 4, {}},
      {"a nick with a space", "bo b", 20, 5, {}},
      {"an empty nick", "", 20, 5, {}},
      {"a server without a route", "bob", 40, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(relay_to_remote_user(*runtime, c.nick, c.server, c.generation, message),
              !c.received.empty());
    // The read empties the outbox, so each case starts with none of the frames of the one before.
    EXPECT_EQ(runtime_test_received(*outbox), c.received);
  }

  // This sends to the server and not to a user on it: no 8100 and no nick. Server 20 reads the
  // bare 205, and 30 gets it in an 8007.
  EXPECT_TRUE(send_to_user_link(*runtime, 20, 5, message));
  EXPECT_TRUE(send_to_user_link(*runtime, 30, 5, message));
  EXPECT_FALSE(send_to_user_link(*runtime, 20, 6, message));
  EXPECT_EQ(runtime_test_received(*outbox),
            (std::vector<std::string>{"205:alice bob hi", "8007:30 7 205 alice bob hi"}));
}

TEST_F(LinkEgressTest, AnOversizedRelayAndALinkNotYetSynchronizedTakeNothing) {
  runtime = make_runtime(runtime_test_identity(), 32);
  auto syncing = link("slow", 21, LinkSessionState::Syncing, 1);
  // Even wrapped, this frame is short enough ("205 bob a b c" has 13 characters) and the
  // generation matches, so the refusal comes from the link still being in Syncing.
  EXPECT_FALSE(relay_to_remote_user(*runtime, "bob", 21, 1, frame(205, "a b c")));
  auto up = link("peer", 20, LinkSessionState::Synchronized, 1);
  // The payload of 30 characters alone would stay under the limit of 32. The wrapper's "205 bob "
  // adds 8 and makes it 38, so the size has to be judged after wrapping.
  EXPECT_FALSE(relay_to_remote_user(*runtime, "bob", 20, 1, frame(205, std::string(30, 'x'))));
  EXPECT_TRUE(runtime_test_received(*up).empty());
  EXPECT_TRUE(runtime_test_received(*syncing).empty());
}

TEST_F(LinkEgressTest, BeforeTheLocalIdentityNothingIsSent) {
  runtime = make_runtime(std::nullopt);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized, 1);
  EXPECT_FALSE(relay_to_remote_user(*runtime, "bob", 20, 1, frame(205, "a b c")));
  // The bare frame would not even carry this server's id, yet it is refused too: without an
  // identity nothing goes out, although the link is synchronized and the generation fits.
  EXPECT_FALSE(send_to_user_link(*runtime, 20, 1, frame(205, "a b c")));
  EXPECT_TRUE(runtime_test_received(*outbox).empty());
}

TEST_F(LinkEgressTest, TheInstalledEgressMapsTheDirectoryAddressAndLetsGoOfTheRuntime) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized, 9);
  auto egress = std::make_shared<RuntimeLinkEgress>(runtime, ProtocolLanguage::English);
  // The directory's link id is the generation, its link slot the server handle.
  EXPECT_TRUE(run_coro(io, [&] { return egress->send_to_user("bob", 9, 20, frame(205, "a b c")); }));
  // Here the generation (9) comes before the server handle (20), the reverse of send_to_user_link.
  // Swapped values would compile and then match no link.
  EXPECT_TRUE(run_coro(io, [&] { return egress->send_to_link(9, 20, frame(205, "a b c")); }));
  EXPECT_EQ(runtime_test_received(*outbox),
            (std::vector<std::string>{"8100:205 bob a b c", "205:a b c"}));

  // A console's pong is announced only as the answer to a ping this server sent.
  EXPECT_FALSE(run_coro(io, [&] { return egress->render_server_pong("shown pingall #ops 0"); }));
  const std::string sent = std::to_string(ping_clock_ms());
  // The pending ping holds the channel, the nick that should answer, the host reported in the pong
  // line and the time of sending.
  runtime->pending_pings().add({"#ops", "shown", "peer.host", ping_clock_ms()});
  // A pong from another nick is refused and must leave the pending ping in place, because the
  // right answer comes next.
  EXPECT_FALSE(run_coro(io, [&] { return egress->render_server_pong("other pingall #ops " + sent); }));
  const auto pong = run_coro(io, [&] { return egress->render_server_pong("shown pingall #ops " + sent); });
  ASSERT_TRUE(pong.has_value());
  // The measured time differs from run to run, so only the text before it is compared.
  EXPECT_TRUE(pong->starts_with("#ops Server Pong from peer.host: ")) << *pong;
  // The first answer used up the pending ping, so the same pong is not announced twice.
  EXPECT_FALSE(run_coro(io, [&] { return egress->render_server_pong("shown pingall #ops " + sent); }));

  // The address is the one that worked above, so the false that follows comes from the missing
  // runtime. The egress must not have kept it alive.
  runtime.reset();
  EXPECT_FALSE(run_coro(io, [&] { return egress->send_to_link(9, 20, frame(205, "a b c")); }));
}

class LinkedServerRemovalTest : public testing::LinkRuntimeFixture {};

TEST_F(LinkedServerRemovalTest, RemovalAnswersByWhereTheServerStillIs) {
  struct Case {
    const char* what;
    std::string target;
    LinkRemoveOutcome outcome;
    bool row_kept;
  };
  // The row is stored as "Peer-A" and asked for as "peer-a": the lookup must not depend on letter
  // case.
  insert(StoredLinkedServer{.host = "Peer-A", .port = 8888});
  insert(StoredLinkedServer{.host = "linked", .port = 8888});
  insert(StoredLinkedServer{.host = "dialled", .port = 8888});
  insert(StoredLinkedServer{.host = "free", .port = 8888});
  // A linked server publishes Peer-A (another letter case, same port) behind it.
  auto outbox = link("linked", 20, LinkSessionState::Synchronized, 3);
  // The link's own server (20) is published first, then peer-a (31) with 20 as the server it hangs
  // behind. That alone makes its removal refused, since peer-a has no link here.
  runtime->with_publications([](ServerPublicationTable& table) {
    (void)table.install_link_publication("linked", 3, runtime_test_publication("linked-hub", 20, 0));
    return table.add_further_publication("linked", runtime_test_publication("peer-a", 31, 20));
  });
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("dialled");
    // The reservation is what counts as being dialled; a name that is merely a known neighbour,
    // like "free", can be removed.
    ASSERT_TRUE(guard->reserve_outbound("dialled", 4));
    guard->topology().add_neighbour("free", 44);
  }
  const Case cases[] = {
      {"published behind a link", "peer-a", LinkRemoveOutcome::Refused, true},
      {"linked", "linked", LinkRemoveOutcome::Refused, true},
      {"being dialled", "dialled", LinkRemoveOutcome::Refused, true},
      {"neither linked nor dialled", "free", LinkRemoveOutcome::Removed, false},
      {"no stored row", "nowhere", LinkRemoveOutcome::NoSuchServer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server(c.target); }), c.outcome);
    // The outer value() unwraps the store's answer and has_value() asks for the row. For "nowhere"
    // false means that there never was one.
    EXPECT_EQ(store->find_by_address(c.target).value().has_value(), c.row_kept);
  }
  auto guard = runtime->registry().lock();
  // A removal also clears what the topology remembers: "free" loses its name and the id 44 pinned
  // with it, while the refused "linked" keeps its place.
  EXPECT_FALSE(guard->topology().neighbours().contains("free"));
  EXPECT_FALSE(guard->topology().pinned_ids().contains("free"));
  EXPECT_TRUE(guard->topology().neighbours().contains("linked"));
}

TEST_F(LinkedServerRemovalTest, OfTwoPortsTheLowerGoesAndAFailedDeleteRemembersTheName) {
  // The higher port is inserted first, so taking the oldest row would not pass for taking the
  // lowest port. 7777 goes and 9999 is left.
  insert(StoredLinkedServer{.host = "peer-a", .port = 9999});
  insert(StoredLinkedServer{.host = "peer-a", .port = 7777});
  EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server("PEER-A"); }),
            LinkRemoveOutcome::Removed);
  EXPECT_EQ(store->find_by_address("peer-a").value()->port, 9999);

  // The guard is a temporary that ends with this statement, so the registry is free again when the
  // removal runs.
  runtime->registry().lock()->topology().add_neighbour("peer-a", 12);
  // The trigger aborts every delete on the table, which makes the store fail while the row stays.
  // That gives RefusedOther, apart from the Refused of a server still in use.
  db.exec("CREATE TRIGGER keep_rows BEFORE DELETE ON linked_servers "
          "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server("peer-a"); }),
            LinkRemoveOutcome::RefusedOther);
  EXPECT_TRUE(store->find_by_address("peer-a").value().has_value());
  auto guard = runtime->registry().lock();
  EXPECT_TRUE(guard->topology().neighbours().contains("peer-a")) << "the known name is back";
  EXPECT_FALSE(guard->topology().pinned_ids().contains("peer-a")) << "the rest stays forgotten";
}

TEST_F(LinkedServerRemovalTest, WithoutAStoreNothingCanBeRemoved) {
  store = nullptr;
  // The runtime is made again after the store is cleared, so that it is built without one. The
  // answer is the same as for a server that has no row.
  runtime = make_runtime(runtime_test_identity());
  EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server("peer-a"); }),
            LinkRemoveOutcome::NoSuchServer);
}

} // namespace
} // namespace kestrum::testing
