// The registry steps of link commands: a send to one server that names an older link
// generation, the dialect of a link that has gone, the broadcasts (per dialect, of
// backup-storage messages, after a queue), and the search for a link by its address,
// also through the addresses its peer goes by.

#include "links/runtime/link_command_steps.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using CommandStepsTest = testing::LinkRuntimeFixture;
using testing::runtime_test_identity;
using testing::runtime_test_received;

LinkFrame command_steps_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, protocol::SharedBytes::copy_of(payload)};
}

TEST_F(CommandStepsTest, ASendToOneServerNeedsItsCurrentGeneration) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized, 5);
  const LinkFrame frame = command_steps_frame(205, "alice hi");
  EXPECT_EQ(send_enveloped_to_link(runtime, frame, 20, 4), 1);
  EXPECT_EQ(send_enveloped_to_link(runtime, frame, 99, 5), 1) << "no route";
  EXPECT_TRUE(runtime_test_received(*outbox).empty());
  EXPECT_EQ(send_enveloped_to_link(runtime, frame, 20, 5), 0);
  EXPECT_EQ(runtime_test_received(*outbox), std::vector<std::string>{"205:alice hi"});

  EXPECT_EQ(link_dialect_of_origin(runtime, 5), static_cast<std::uint8_t>(LinkDialect::Kestrum));
  EXPECT_EQ(link_dialect_of_origin(runtime, 6), 255);
  EXPECT_EQ(read_link_entry_flag(runtime, 20, 4), 2);

  std::weak_ptr<ServerLinkRuntime> gone = runtime;
  runtime.reset();
  EXPECT_EQ(send_enveloped_to_link(gone, frame, 20, 5), 1);
  EXPECT_EQ(broadcast_enveloped_to_links(gone, frame), 0U);
  EXPECT_EQ(link_dialect_of_origin(gone, 5), 255);
}

TEST_F(CommandStepsTest, DialectBroadcastsAreAllOrNothingAndSkipDialectsWithoutAFrame) {
  runtime = make_runtime(runtime_test_identity(), 24);
  auto old24 = link("old24", 20, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo24);
  auto old23 = link("old23", 21, LinkSessionState::Synchronized, 1, LinkDialect::RozuzUdo23);
  auto vantrel = link("vantrel", 22, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  auto ours = link("ours", 23, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);

  const LinkFrame small = command_steps_frame(400, "a #c");
  EXPECT_TRUE(broadcast_to_rozuzudo24_and_kestrum(*runtime->registry().lock(), 7, small));
  EXPECT_EQ(runtime_test_received(*old24), std::vector<std::string>{"400:a #c"});
  EXPECT_EQ(runtime_test_received(*ours), std::vector<std::string>{"400:a #c"});
  EXPECT_TRUE(runtime_test_received(*old23).empty());
  EXPECT_TRUE(runtime_test_received(*vantrel).empty());

  const LinkFrame large = command_steps_frame(400, std::string(30, 'k'));
  EXPECT_FALSE(broadcast_dialect_variants(*runtime->registry().lock(), 7, nullptr, small, small,
                                          large));
  for (const auto& outbox : {old24, old23, vantrel, ours}) {
    EXPECT_TRUE(runtime_test_received(*outbox).empty());
  }
}

TEST_F(CommandStepsTest, ALinkIsFoundByItsAddressOnlyWhenOneSynchronizedLinkMatches) {
  link("peer.example:8888", 20, LinkSessionState::Synchronized, 3);
  link("sync.example:8888", 30, LinkSessionState::Syncing, 4);
  using Found = std::variant<FoundLink, std::uint8_t>;
  EXPECT_EQ(find_link_by_address(runtime, "PEER.example:8888"), Found(FoundLink{20, 3}));
  EXPECT_EQ(find_link_by_address(runtime, "peer.example"), Found(FoundLink{20, 3}));
  EXPECT_EQ(find_link_by_address(runtime, "peer.example:7777"), Found(kLinkAddressNotFound));
  EXPECT_EQ(find_link_by_address(runtime, "sync.example:8888"), Found(kLinkAddressNotFound))
      << "a link still syncing is never found";

  link("Peer.Example:8888", 40, LinkSessionState::Synchronized, 5);
  EXPECT_EQ(find_link_by_address(runtime, "peer.example:8888"), Found(kLinkAddressAmbiguous));
}

TEST_F(CommandStepsTest, BackupStorageMessagesReachOnlyKestrumLinksThatRelayThem) {
  auto relaying = link("relaying", 20, LinkSessionState::Synchronized, 1);
  auto plain = link("plain", 21, LinkSessionState::Synchronized, 1);
  auto vantrel = link("vantrel", 22, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  {
    auto guard = runtime->registry().lock();
    ASSERT_TRUE(guard->allow_backup_relay("relaying", 1));
    ASSERT_TRUE(guard->allow_backup_relay("vantrel", 1));
  }
  for (const std::uint16_t type : {8041, 8049}) {
    EXPECT_EQ(broadcast_enveloped_to_links(runtime, command_steps_frame(type, "b")), 3U);
  }
  EXPECT_EQ(broadcast_enveloped_to_links(runtime, command_steps_frame(8050, "c")), 3U);
  EXPECT_EQ(runtime_test_received(*relaying),
            (std::vector<std::string>{"8041:b", "8049:b", "8050:c"}));
  EXPECT_EQ(runtime_test_received(*plain), std::vector<std::string>{"8050:c"});
  EXPECT_EQ(runtime_test_received(*vantrel), std::vector<std::string>{"8050:c"});
}

TEST_F(CommandStepsTest, ARelayedFrameIsQueuedBeforeItIsBroadcast) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto queue = std::make_shared<BoundedQueue<LinkFrame>>(io.get_executor(), 1);
  const LinkFrame frame = command_steps_frame(8010, "#chan alice 7 1 0");
  EXPECT_EQ(testing::run_coro(io, [&] { return relay_then_broadcast(runtime, frame, queue); }), 1U);
  const std::optional<LinkFrame> queued = queue->try_pop();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->payload.view(), "#chan alice 7 1 0");
  EXPECT_EQ(runtime_test_received(*outbox), std::vector<std::string>{"8010:#chan alice 7 1 0"});

  queue->close();
  EXPECT_EQ(testing::run_coro(io, [&] { return relay_then_broadcast(runtime, frame, queue); }), 1U)
      << "a closed queue does not stop the links from hearing of it";
  EXPECT_EQ(runtime_test_received(*outbox).size(), 1U);
}

TEST_F(CommandStepsTest, APeerIsFoundByTheAddressItGoesByWhenNoLinkNameMatches) {
  link("peer.example", 20, LinkSessionState::Synchronized, 3);
  link("other.example", 30, LinkSessionState::Synchronized, 4);
  link("syncing.example", 40, LinkSessionState::Syncing, 5);
  LinkAddressTable& addresses = runtime->link_addresses();
  addresses.record(true, "10.0.0.5", 8888, "peer.example");
  addresses.record(false, "10.0.0.9", 8888, "syncing.example");
  addresses.record(false, "shared.example", 7000, "peer.example");
  addresses.record(true, "SHARED.example", 7000, "other.example");
  using Found = std::variant<FoundLink, std::uint8_t>;
  const std::vector<std::pair<std::string, Found>> cases{
      {"10.0.0.5:8888", FoundLink{20, 3}},
      {"10.0.0.5", FoundLink{20, 3}},
      {"10.0.0.5:9999", kLinkAddressNotFound},
      {"10.0.0.9:8888", kLinkAddressNotFound}, // its link is still syncing
      {"shared.example:7000", kLinkAddressAmbiguous},
      {"nowhere.example:8888", kLinkAddressNotFound},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(find_link_by_address(runtime, address), expected) << address;
  }
  // The same name seen again replaces what it went by.
  addresses.record(true, "10.0.0.6", 8888, "peer.example");
  EXPECT_EQ(find_link_by_address(runtime, "10.0.0.5:8888"), Found(kLinkAddressNotFound));
  EXPECT_EQ(find_link_by_address(runtime, "10.0.0.6:8888"), Found(FoundLink{20, 3}));
}

} // namespace
} // namespace kestrum
