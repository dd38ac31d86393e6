#include "links/link_frame.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

TEST(LinkFrame, PayloadMustFitTheLengthWord) {
  const auto largest = make_link_frame(8011, SharedBytes::copy_of(std::string(65535, 'x')));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->message_type, 8011);
  EXPECT_EQ(largest->payload.size(), 65535U);
  EXPECT_EQ(make_link_frame(8011, SharedBytes::copy_of(std::string(65536, 'x'))), std::nullopt);

  const auto empty = make_link_frame(214, SharedBytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->payload.empty());
}

} // namespace
} // namespace kestrum
