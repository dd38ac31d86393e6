/*
 * Encodes ban list entries and the end marker and compares their bytes. An entry carries two
 * masks, a quoted reason, a time and a signed length in decimal, and one larger than the given
 * limit returns an error instead of a frame.
 */
#include "protocol/users/ban_list.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(BanList, EncodesEntries) {
  struct Case {
    std::uint64_t banned_at;
    BanSeconds seconds;
    std::string payload;
  };
  // Negating before doubling matters: +2^127 does not fit the signed 128-bit type, while -2^127
  // does.
  const BanSeconds min128 = -(static_cast<BanSeconds>(1) << 126) * 2; // -2^127, the lowest
  const std::vector<Case> cases = {
      {1700000000, 3600, "joe* 10.* \"spam bot\" 1700000000 3600"},
      {1700000000, 0, "joe* 10.* \"spam bot\" 1700000000 0"},
      {0, -42, "joe* 10.* \"spam bot\" 0 -42"},
      {std::numeric_limits<std::uint64_t>::max(),
       static_cast<BanSeconds>(std::numeric_limits<std::uint64_t>::max()) * 4,
       "joe* 10.* \"spam bot\" 18446744073709551615 73786976294838206460"},
      {1, min128, "joe* 10.* \"spam bot\" 1 -170141183460469231731687303715884105728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto frame =
        encode_ban_list_entry("joe*", "10.*", "spam bot", c.banned_at, c.seconds, 200);
    ASSERT_TRUE(frame);
    // The type is stored low byte first: 68 02 is 0x0268 = 616.
    EXPECT_EQ(frame->view().substr(2, 2), std::string_view("\x68\x02", 2)); // type 616
    EXPECT_EQ(payload_of(*frame), c.payload);
  }
}

TEST(BanList, EncodesTheEndAndRefusesOversizedEntries) {
  // The explicit length is needed because the text starts with zero bytes.
  EXPECT_EQ(encode_ban_list_end().view(), std::string("\x00\x00\x67\x02", 4));
  // The payload a b "c" 1 2 is 11 bytes with its quotes, one over the limit.
  EXPECT_EQ(encode_ban_list_entry("a", "b", "c", 1, 2, 10),
            std::unexpected(FrameCodecError::payload_too_large(11, 10)));
}

} // namespace
} // namespace kestrum::protocol
