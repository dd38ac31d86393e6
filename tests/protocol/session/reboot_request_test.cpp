#include "protocol/session/reboot_request.hpp"

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(RebootRequest, PassesThePayloadOnUnparsed) {
  const Frame frame{8128, SharedBytes::copy_of(" \"now\"  please ")};
  const auto payload = decode_reboot_request(frame);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, " \"now\"  please ");
  EXPECT_EQ(payload->data(), frame.payload.data());

  EXPECT_EQ(decode_reboot_request(Frame{8128, {}}), SharedBytes{});
  EXPECT_EQ(decode_reboot_request(Frame{8127, SharedBytes::copy_of("now")}), std::nullopt);
}

} // namespace
} // namespace kestrum::protocol
