// The link runtime record and its operations against a real link registry: the user
// update queue, linking a stored server on demand, the privileged and channel relays as
// the linked servers receive them (8003 envelopes, decoded back here), 10120, and what a
// runtime without a local link identity answers.

#include "links/runtime/server_link_runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "links/runtime/link_runtime_builder.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/links/link_ping.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

using ServerLinkRuntimeTest = testing::LinkRuntimeFixture;

TEST_F(ServerLinkRuntimeTest, OneUpdateIsQueuedPerUserUntilItsWorkStarts) {
  std::vector<std::string> published;
  runtime->set_user_publishers(
      [&published](std::shared_ptr<ServerLinkRuntime>, std::string name) -> asio::awaitable<bool> {
        published.push_back(name);
        co_return true;
      },
      nullptr);

  runtime->queue_link_user_update("Alice");
  runtime->queue_link_user_update("ALICE");
  EXPECT_TRUE(runtime->update_pending("alice"));
  io.run();
  io.restart();
  EXPECT_EQ(published, std::vector<std::string>{"Alice"}) << "the name as first passed in";
  EXPECT_FALSE(runtime->update_pending("alice"));

  // Once the work has started, a new change queues a new update.
  runtime->queue_link_user_update("alice");
  io.run();
  EXPECT_EQ(published, (std::vector<std::string>{"Alice", "alice"}));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ServerLinkRuntimeTest, AnUpdateWhoseTaskCannotStartIsForgottenAndReported) {
  ServerLinkRuntimeParts parts; // no executor to spawn on
  parts.identity = runtime_test_identity();
  auto stranded = std::make_shared<ServerLinkRuntime>(std::move(parts));
  stranded->install_self_handle(stranded);

  stranded->queue_link_user_update("alice");
  stranded->queue_link_user_sync("alice");
  EXPECT_FALSE(stranded->update_pending("alice"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=user-update-queue\n",
                       "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=user-sync-queue\n"}));
}

TEST_F(ServerLinkRuntimeTest, ConnectOutcomes) {
  insert(StoredLinkedServer{.host = "peer-a", .port = 8888, .password_sql = sealed_sql("out-pw")});
  insert(StoredLinkedServer{.host = "far-b", .port = 8888, .password_sql = sealed_sql("out-pw")});
  {
    // far-b is known behind the link to a neighbour.
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("near");
    ASSERT_TRUE(guard->topology().set_announced_id("near", 20));
    ASSERT_TRUE(guard->topology().add_remote_server("near", 21, "far-b"));
  }
  // The dial stands in for the link transport's: it records what it is started with and
  // gives its reservation back at once.
  std::optional<OnDemandLinkStart> started;
  bool reserved_while_running = false;
  runtime->set_on_demand_link_runner(
      [&](std::shared_ptr<ServerLinkRuntime> owner, OnDemandLinkStart start) -> asio::awaitable<void> {
        reserved_while_running = owner->registry().lock()->reservation(start.host) != nullptr;
        owner->registry().lock()->cancel_reservation(start.host, start.generation);
        started.emplace(std::move(start));
        co_return;
      });
  struct Case {
    const char* target;
    LinkRequestOutcome outcome;
  };
  const Case cases[] = {
      {"peer-a:65536", LinkRequestOutcome::Unavailable},
      {"unknown.example", LinkRequestOutcome::NoSuchServer},
      {"peer-a:9999", LinkRequestOutcome::NoSuchServer},
      {"far-b", LinkRequestOutcome::AlreadyLinked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(run_coro(io, [&] { return runtime->connect_linked_server(c.target); }), c.outcome);
    auto guard = runtime->registry().lock();
    EXPECT_EQ(guard->reservation("far-b"), nullptr) << "nothing started";
    EXPECT_FALSE(started.has_value());
  }

  // The stored server: one task is started with a fresh generation and the row's
  // password.
  EXPECT_EQ(run_coro(io, [&] { return runtime->connect_linked_server(" Peer-A "); }),
            LinkRequestOutcome::Requested);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(reserved_while_running);
  EXPECT_EQ(started->host, "peer-a");
  EXPECT_EQ(started->port, 8888);
  EXPECT_EQ(started->password.view(), "out-pw");
  EXPECT_EQ(started->generation, 2U) << "the refused far-b drew the first";
  EXPECT_EQ(started->time_limit_ms, 30000U);

  // A name being dialled is not dialled twice.
  runtime->registry().lock()->reserve_outbound("peer-a", 99);
  EXPECT_EQ(run_coro(io, [&] { return runtime->connect_linked_server("peer-a"); }),
            LinkRequestOutcome::AlreadyLinked);
}

TEST_F(ServerLinkRuntimeTest, WithoutTheTransportsDialARequestReservesNothing) {
  insert(StoredLinkedServer{.host = "peer-a", .port = 8888, .password_sql = sealed_sql("out-pw")});
  EXPECT_EQ(run_coro(io, [&] { return runtime->connect_linked_server("peer-a"); }),
            LinkRequestOutcome::Unavailable);
  EXPECT_EQ(runtime->registry().lock()->reservation("peer-a"), nullptr);
}

TEST_F(ServerLinkRuntimeTest, RemovalDeletesTheStoredRowOnce) {
  insert(StoredLinkedServer{.host = "peer-a", .port = 8888, .password_sql = sealed_sql("out-pw")});
  EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server("peer-a"); }),
            LinkRemoveOutcome::Removed);
  EXPECT_FALSE(store->find_by_address("peer-a").value().has_value());
  EXPECT_EQ(run_coro(io, [&] { return runtime->remove_linked_server("peer-a"); }),
            LinkRemoveOutcome::NoSuchServer);
}

// The settings the link commands ask (block lists and accounts shared) are the store's
// as last written, not the runtime's copy from its start; without a watch the copy holds.
TEST_F(ServerLinkRuntimeTest, SettingsAreTheStoredOnesOnceTheStoreHasAWatch) {
  EXPECT_EQ(runtime->settings(), default_link_runtime_settings());
  auto watched_settings = std::make_shared<const LinkSettingsStore>(
      db.database(), std::make_shared<LinkSettingsWatch>(default_link_runtime_settings()));
  store = std::make_shared<const LinkedServerRepository>(db.database(), watched_settings);
  const auto watched = make_runtime(runtime_test_identity());
  LinkRuntimeSettings changed = default_link_runtime_settings();
  changed.sync_blocks = !changed.sync_blocks;
  changed.sync_registered = !changed.sync_registered;
  ASSERT_TRUE(watched_settings->store_server_link_settings(changed).has_value());
  EXPECT_EQ(watched->settings(), changed);
  EXPECT_EQ(runtime->settings(), default_link_runtime_settings());
}

TEST_F(ServerLinkRuntimeTest, PrivilegedRelaysCutOnlyTextsThatMayLoseTheirTail) {
  // Room for the payload: 64 - (3 + 1 + 2) - len("op") - 1 = 55 bytes.
  runtime = make_runtime(runtime_test_identity(), 64);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);

  const std::string text = std::string(54, 'a') + "\xC3\xA9" + "tail"; // é straddles byte 55
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_privileged(627, "op", text, 0); }));
  EXPECT_EQ(runtime_test_received(*outbox),
            std::vector<std::string>{"627:op " + std::string(54, 'a')});

  const auto refused = run_coro(io, [&] { return runtime->relay_privileged(610, "op", text, 0); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LinkBroadcastError::PayloadTooLarge);
  EXPECT_TRUE(runtime_test_received(*outbox).empty());

  // Flag 1 sends nothing and succeeds.
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_privileged(628, "op", "x", 1); }));
  EXPECT_TRUE(runtime_test_received(*outbox).empty());

  // Text that is not UTF-8 cannot be relayed.
  const auto unencodable =
      run_coro(io, [&] { return runtime->relay_privileged(627, "op", "\xFF", 0); });
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error(), LinkBroadcastError::EncodingUnavailable);
}

// Wallops, announcements and cloaks may lose their tail; a ban or a record may not.
TEST_F(ServerLinkRuntimeTest, OnlyWallopsAnnouncementsAndCloaksAreCut) {
  // Room for the payload: 64 - (3 + 1 + 2) - len("op") - 1 = 55 bytes for a three-digit
  // type, 54 for a four-digit one.
  runtime = make_runtime(runtime_test_identity(), 64);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  const std::string cut = std::string(53, 'b');
  // A three-byte character straddles byte 55: the cut comes before it.
  const std::string text = cut + "\xE2\x82\xAC" + "tail";
  for (const std::uint16_t type : {627, 628, 652}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_privileged(type, "op", text, 0); }));
    EXPECT_EQ(runtime_test_received(*outbox),
              std::vector<std::string>{std::to_string(type) + ":op " + cut});
  }
  for (const std::uint16_t type : {614, 8022, 8116, 8117, 8014}) {
    SCOPED_TRACE(type);
    const auto refused = run_coro(io, [&] { return runtime->relay_privileged(type, "op", text, 0); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LinkBroadcastError::PayloadTooLarge);
    EXPECT_TRUE(runtime_test_received(*outbox).empty());
  }
  // What fits goes whole, whatever the type.
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_privileged(8116, "op", cut, 0); }));
  EXPECT_EQ(runtime_test_received(*outbox), std::vector<std::string>{"8116:op " + cut});
}

TEST_F(ServerLinkRuntimeTest, ARuntimeWithoutIdentityRelaysNothing) {
  LinkRuntimeBuilderBase base;
  base.executor = io.get_executor();
  auto fallback = ServerLinkRuntimeBuilder(std::move(base)).build_fallback(LinkTopology{});
  auto* operations = dynamic_cast<ServerLinkRuntime*>(fallback.get());
  ASSERT_NE(operations, nullptr);
  EXPECT_FALSE(operations->identity().has_value());
  const auto wallop = run_coro(io, [&] { return operations->relay_privileged(627, "op", "hi", 0); });
  ASSERT_FALSE(wallop.has_value());
  EXPECT_EQ(wallop.error(), LinkBroadcastError::RuntimeUnavailable);
  const auto membership = run_coro(io, [&] {
    return operations->relay_channel_membership(
        ChannelMembershipRelay{true, "alice", "#chan", false, false, nullptr, nullptr, nullptr});
  });
  ASSERT_FALSE(membership.has_value());
  EXPECT_EQ(membership.error(), LinkBroadcastError::RuntimeUnavailable);
  EXPECT_EQ(run_coro(io, [&] { return operations->connect_linked_server("peer-a"); }),
            LinkRequestOutcome::Unavailable);
}

TEST_F(ServerLinkRuntimeTest, TheFirstLifecycleProducerIsKept) {
  auto first = make_lifecycle_queue(io.get_executor(), 4);
  auto second = make_lifecycle_queue(io.get_executor(), 4);
  runtime->register_lifecycle_producer(std::move(first.first));
  runtime->register_lifecycle_producer(std::move(second.first));
  EXPECT_TRUE(runtime->has_lifecycle_producer());
  // The second queue lost its only producer end: its relay sees the end.
  EXPECT_FALSE(run_coro(io, [&] { return second.second.pop(); }).has_value());
  EXPECT_FALSE(first.second.try_pop().has_value());
  EXPECT_FALSE(first.second.ended());
}

TEST_F(ServerLinkRuntimeTest, LinkPing) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  const std::vector<LinkRef> targets = run_coro(io, [&] { return runtime->link_targets(); });
  ASSERT_EQ(targets, (std::vector<LinkRef>{{20, 1}}));

  EXPECT_FALSE(run_coro(io, [&] { return runtime->send_link_ping(targets, 0); }))
      << "n = 0 builds nothing, which is no failed send";
  EXPECT_TRUE(runtime_test_received(*outbox).empty());
  EXPECT_FALSE(run_coro(io, [&] { return runtime->send_link_ping(targets, -5); }));
  EXPECT_TRUE(run_coro(io, [&] {
    return runtime->send_link_ping({{20, 2}}, 5); // a stale generation
  }));
  EXPECT_FALSE(
      run_coro(io, [&] { return runtime->send_link_ping_all(targets, 5, "alice", "#chan"); }));
  const std::vector<std::string> received = runtime_test_received(*outbox);
  // A stamp past 2^31 goes out as the unsigned number the other side's decoder reads.
  EXPECT_EQ(received,
            (std::vector<std::string>{"10120:7 4294967291", "10120:7 5 pingall alice #chan"}));
  const auto ping = protocol::decode_link_ping(
      protocol::Frame{10120, protocol::SharedBytes::copy_of(received.at(0).substr(6))});
  ASSERT_TRUE(ping.is_parsed());
  EXPECT_EQ(ping.value().number, 4294967291u);
  // The requester and channel read back as the ping-all pair the echo returns.
  const protocol::Frame with_pair{10120, protocol::SharedBytes::copy_of(received.at(1).substr(6))};
  const auto requested = protocol::decode_link_ping(with_pair);
  ASSERT_TRUE(requested.is_parsed());
  EXPECT_EQ(requested.value().pingall, (protocol::PingAllPair{"alice", "#chan"}));
}

// ---- The channel membership relay ---------------------------------------------------------

class ServerLinkRuntimeChannelTest : public ServerLinkRuntimeTest {
protected:
  ChannelMembershipRelay join(bool public_state, bool voice) {
    return ChannelMembershipRelay{true, "alice", "#chan", public_state, voice, nullptr, nullptr,
                                  nullptr};
  }
  // A public voiced join is refused for its size and reaches no link.
  void expect_join_too_large(LinkOutbox& live) {
    const auto result =
        run_coro(io, [&] { return runtime->relay_channel_membership(join(true, true)); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LinkBroadcastError::PayloadTooLarge);
    EXPECT_TRUE(runtime_test_received(live).empty());
  }
};

TEST_F(ServerLinkRuntimeChannelTest, AJoinCarriesItsStateInOrderAlsoWhileHeld) {
  auto live = link("live", 20, LinkSessionState::Synchronized);
  auto syncing = link("syncing", 30, LinkSessionState::Syncing);

  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_channel_membership(join(true, true)); }));
  const std::vector<std::string> expected{"400:alice #chan", "8010:#chan alice 7 1 0",
                                          "8009:#chan alice 7 1 0"};
  EXPECT_EQ(runtime_test_received(*live), expected);
  EXPECT_TRUE(runtime_test_received(*syncing).empty()) << "held until the sync ends";
  commit(runtime->registry().lock(), "syncing");
  EXPECT_EQ(runtime_test_received(*syncing), expected);

  ChannelMembershipRelay part = join(true, true);
  part.joined = false;
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_channel_membership(part); }));
  EXPECT_EQ(runtime_test_received(*live), std::vector<std::string>{"401:alice #chan"});
}

TEST_F(ServerLinkRuntimeChannelTest, AJoinThatDoesNotFitSendsNone) {
  runtime = make_runtime(runtime_test_identity(), 20);
  auto live = link("live", 20, LinkSessionState::Synchronized);
  // The 400 envelope takes 17 bytes; the 8010's would take 24.
  expect_join_too_large(*live);
}

TEST_F(ServerLinkRuntimeChannelTest, WithoutLinksAJoinBuildsNoFrameAndSucceeds) {
  // Not even the 400 would fit: a frame built would fail the relay.
  runtime = make_runtime(runtime_test_identity(), 8);
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_channel_membership(join(true, true)); }));
  EXPECT_TRUE(lines.empty());
  // The same join with a live link fails on the size: the frames are built then.
  auto live = link("live", 20, LinkSessionState::Synchronized);
  expect_join_too_large(*live);
}

TEST_F(ServerLinkRuntimeChannelTest, AStaleJoinSendsNothing) {
  auto live = link("live", 20, LinkSessionState::Synchronized);
  ChannelMembershipRelay relay = join(true, false);
  relay.channels = std::make_shared<ChannelRegistry>(); // alice is in no channel
  EXPECT_TRUE(run_coro(io, [&] { return runtime->relay_channel_membership(relay); }));
  EXPECT_TRUE(runtime_test_received(*live).empty());
}

} // namespace
} // namespace kestrum::testing
