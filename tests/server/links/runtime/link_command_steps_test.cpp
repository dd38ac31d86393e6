// The registry steps of link commands: the dialect of a link that has gone, the
// broadcast of backup-storage messages, and the search for a link by its address, also
// through the addresses its peer goes by.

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

TEST_F(CommandStepsTest, AGoneRuntimeAnswersNothing) {
  link("peer", 20, LinkSessionState::Synchronized, 5);
  const LinkFrame frame = command_steps_frame(205, "alice hi");
  EXPECT_EQ(link_dialect_of_origin(runtime, 5), static_cast<std::uint8_t>(LinkDialect::Kestrum));
  EXPECT_EQ(link_dialect_of_origin(runtime, 6), 255);

  std::weak_ptr<ServerLinkRuntime> gone = runtime;
  runtime.reset();
  EXPECT_EQ(broadcast_enveloped_to_links(gone, frame), 0U);
  EXPECT_EQ(link_dialect_of_origin(gone, 5), 255);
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
