// The sending side of device relays: what a linked server receives for a device message
// and for a piece of relayed data.

#include "vwb/registry/device_relay_send.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/vwb/recording_link_outbox.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::vwb_device_relay_send_test {
namespace {

TEST(VwbDeviceRelaySend, MessagesAndDataGoToTheDevicesLink) {
  RecordingLinkOutbox outbox;
  const VwbOwnerIdentity bob{"bob", key32_of(0xba)};
  send_vwb_pc_relay(outbox, 7, key16_of(0x01), 9362, vwb_link::RelayRole::Holder, bob,
                    key16_of(0xdc), "t 1800 c 0 1 2 -");
  send_vwb_pc_relay(outbox, -2, key16_of(0x02), 9342, vwb_link::RelayRole::Fragment, bob,
                    key16_of(0xdc), "k 1800 60 r 0 0 0 -");
  send_vwb_data_relay(outbox, 7, key16_of(0x03), 16384, std::string("a b\0c", 5));
  send_vwb_data_relay(outbox, 7, key16_of(0x03), 0, ""); // nothing to carry
  const std::string pc = " bob " + repeated_hex("ba", 32) + " " + repeated_hex("dc", 16) + " ";
  EXPECT_EQ(outbox.sent,
            (std::vector<std::string>{
                "7 8046 " + repeated_hex("01", 16) + " pc 9362 holder" + pc + "t 1800 c 0 1 2 -",
                // A link id is routed by its 32 bits.
                "4294967294 8046 " + repeated_hex("02", 16) + " pc 9342 fragment" + pc +
                    "k 1800 60 r 0 0 0 -",
                "7 8046 " + repeated_hex("03", 16) + " data 16384 " + std::string("a b\0c", 5)}));
}

} // namespace
} // namespace kestrum::testing::vwb_device_relay_send_test
