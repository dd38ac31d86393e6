// Share-family payloads are carried on in UTF-8, whatever the session's encoding.

#include "session/share_frame_transcode.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::Frame;
using protocol::SharedBytes;

TEST(ShareFrameTranscode, ShareFamilyPayloadsBecomeUtf8) {
  // "曲.mp3" in CP932 and in UTF-8.
  const std::string cp932 = "\"\x8b\xc8.mp3\" 1";
  const std::string utf8 = "\"\xe6\x9b\xb2.mp3\" 1";
  struct Case {
    std::uint16_t type;
    bool session_utf8;
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      {100, false, cp932, utf8},
      {102, false, cp932, utf8},
      {110, false, "", ""},
      {200, false, cp932, utf8},
      {211, false, cp932, utf8},
      {870, false, cp932, utf8},
      {10300, false, cp932, utf8},
      {100, true, utf8, utf8},
      // A byte that is not UTF-8 on a UTF-8 session becomes U+FFFD.
      {200, true, "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) {
    const Frame out = transcode_share_frame(Frame{c.type, SharedBytes::copy_of(c.payload)}, c.session_utf8);
    EXPECT_EQ(out.message_type, c.type);
    EXPECT_EQ(out.payload.view(), c.expected) << c.type;
  }
}

TEST(ShareFrameTranscode, OtherTypesAreLeftAlone) {
  const std::string cp932 = "\x8b\xc8";
  for (const std::uint16_t type : {2, 101, 205, 617, 9274}) {
    EXPECT_FALSE(is_share_family_type(type)) << type;
    const Frame in{type, SharedBytes::copy_of(cp932)};
    const Frame out = transcode_share_frame(in, false);
    EXPECT_EQ(out.message_type, type);
    EXPECT_EQ(out.payload.view().data(), in.payload.view().data()) << "shares the bytes";
  }
}

} // namespace
} // namespace kestrum
