/*
 * Pins the exact text error_debug gives for three broadcast errors, so that renaming an enumerator
 * cannot change that text unnoticed.
 */
#include "links/link_broadcast_error.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkBroadcastError, DebugNames) {
  EXPECT_EQ(error_debug(LinkBroadcastError::EncodingUnavailable), "EncodingUnavailable");
  EXPECT_EQ(error_debug(LinkBroadcastError::PayloadTooLarge), "PayloadTooLarge");
  EXPECT_EQ(error_debug(LinkBroadcastError::RuntimeUnavailable), "RuntimeUnavailable");
}

} // namespace
} // namespace kestrum
