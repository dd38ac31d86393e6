#include "links/frames/link_bundle_frame.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/frames/compressed_bundle.hpp"
#include "support/wire_frames.hpp"

namespace kestrum {
namespace {

// Inner frames of `size` bytes in all: one frame whose payload takes all but its header.
std::string content_of(std::size_t size) {
  return test_frames::link_frame_bytes(8013, std::string(size - 4, 'a'));
}

TEST(LinkBundleFrame, PacksOneToFourThousandNinetyOneBytes) {
  struct Case {
    const char* name;
    std::string content;
    bool packed;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"one empty inner frame", content_of(4), true},
      {"the largest bundle", content_of(4091), true},
      {"one byte more", content_of(4092), false},
      {"far more", content_of(8000), false},
  };
  for (const bool big_endian : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::optional<protocol::SharedBytes> bundle = encode_link_bundle(c.content, 65535, big_endian);
      ASSERT_EQ(bundle.has_value(), c.packed);
      if (!bundle) {
        continue;
      }
      // An 8016 whose payload inflates back to the one inner frame.
      const std::string_view bytes = bundle->view();
      const auto type = static_cast<std::uint16_t>(
          big_endian ? (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3])
                     : static_cast<unsigned char>(bytes[2]) | (static_cast<unsigned char>(bytes[3]) << 8));
      EXPECT_EQ(type, 8016);
      const auto inner = decode_compressed_bundle(bytes.substr(4), 65535);
      ASSERT_TRUE(inner.has_value());
      ASSERT_EQ(inner->size(), 1U);
      EXPECT_EQ((*inner)[0].payload.size(), c.content.size() - 4);
    }
  }
}

} // namespace
} // namespace kestrum
