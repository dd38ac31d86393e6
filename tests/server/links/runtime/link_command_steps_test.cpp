// The registry steps of link commands: the dialect of a link that has gone and the
// broadcast of backup-storage messages.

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

// Ends with the runtime released while a weak handle to it remains, as can happen to a command
// still running at shutdown.
TEST_F(CommandStepsTest, AGoneRuntimeAnswersNothing) {
  link("peer", 20, LinkSessionState::Synchronized, 5);
  const LinkFrame frame = command_steps_frame(205, "alice hi");
  EXPECT_EQ(link_dialect_of_origin(runtime, 5), static_cast<std::uint8_t>(LinkDialect::Kestrum));
  // No link matches 6, and 255 stands for that. The same value comes back below when the runtime
  // is gone, so a caller cannot tell the two cases apart.
  EXPECT_EQ(link_dialect_of_origin(runtime, 6), 255);

  std::weak_ptr<ServerLinkRuntime> gone = runtime;
  // From here the weak handle can no longer be locked, and the steps must answer with 0 and 255
  // instead of touching the registry.
  runtime.reset();
  EXPECT_EQ(broadcast_enveloped_to_links(gone, frame), 0U);
  EXPECT_EQ(link_dialect_of_origin(gone, 5), 255);
}

TEST_F(CommandStepsTest, BackupStorageMessagesReachOnlyKestrumLinksThatRelayThem) {
  auto relaying = link("relaying", 20, LinkSessionState::Synchronized, 1);
  auto plain = link("plain", 21, LinkSessionState::Synchronized, 1);
  auto vantrel = link("vantrel", 22, LinkSessionState::Synchronized, 1, LinkDialect::Vantrel);
  {
    auto guard = runtime->registry().lock();
    ASSERT_TRUE(guard->allow_backup_relay("relaying", 1));
    // Vantrel is allowed to relay too, so its dialect alone is what keeps the backup messages from
    // it.
    ASSERT_TRUE(guard->allow_backup_relay("vantrel", 1));
  }
  for (const std::uint16_t type : {8041, 8049}) {
    // The count is 3 although just one link receives these two types, so it does not tell how many
    // peers got the message.
    EXPECT_EQ(broadcast_enveloped_to_links(runtime, command_steps_frame(type, "b")), 3U);
  }
  // Type 8050 is not held back and reaches all three links, whatever their dialect or permission.
  EXPECT_EQ(broadcast_enveloped_to_links(runtime, command_steps_frame(8050, "c")), 3U);
  EXPECT_EQ(runtime_test_received(*relaying),
            (std::vector<std::string>{"8041:b", "8049:b", "8050:c"}));
  EXPECT_EQ(runtime_test_received(*plain), std::vector<std::string>{"8050:c"});
  EXPECT_EQ(runtime_test_received(*vantrel), std::vector<std::string>{"8050:c"});
}

} // namespace
} // namespace kestrum
