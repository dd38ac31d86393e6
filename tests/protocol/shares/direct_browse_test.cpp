#include "protocol/shares/direct_browse.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(DirectBrowse, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<DirectBrowseKind> kind; // none: Malformed or NotThisType
    std::string nick = {};
  };
  const std::vector<Case> cases = {
      {640, "joe", DirectBrowseKind::Request, "joe"},
      {641, "joe 16777343 6699", DirectBrowseKind::Accept, "joe"},
      {642, "joe \"not online\"", DirectBrowseKind::Error, "joe"},
      {640, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Frame frame = frame_of(c.type, c.payload);
    const auto outcome = decode_direct_browse(frame);
    if (!c.kind) {
      EXPECT_TRUE(outcome.is_malformed());
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    EXPECT_EQ(outcome.value(), (DirectBrowseRequest{c.nick, c.payload, *c.kind}));
  }
  EXPECT_TRUE(decode_direct_browse(frame_of(643, "joe")).is_not_this_type());
  EXPECT_TRUE(decode_direct_browse(frame_of(639, "joe")).is_not_this_type());
}

TEST(DirectBrowse, DecodesTheLinkForm) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<Linked<DirectBrowseRequest>> expected;
  };
  const std::vector<Case> cases = {
      {640, "srv joe",
       Linked<DirectBrowseRequest>{"srv", {"joe", "joe", DirectBrowseKind::Request}}},
      {641, "srv joe 1 2",
       Linked<DirectBrowseRequest>{"srv", {"joe", "joe 1 2", DirectBrowseKind::Accept}}},
      {642, "srv joe", std::nullopt}, // 642 has no link form
      {640, "srv", std::nullopt},
      {640, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_linked_direct_browse(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(DirectBrowse, Encodes) {
  const Frame with_address =
      encode_direct_browse(DirectBrowseKind::Accept, "n", DirectBrowseAddress{16777343, 6699});
  EXPECT_EQ(with_address.message_type, 641);
  EXPECT_EQ(with_address.payload, "n 16777343 6699");

  const Frame widest =
      encode_direct_browse(DirectBrowseKind::Request, "n", DirectBrowseAddress{4294967295u, 65535});
  EXPECT_EQ(widest.message_type, 640);
  EXPECT_EQ(widest.payload, "n 4294967295 65535");

  const Frame nick_only = encode_direct_browse(DirectBrowseKind::Accept, "n", std::nullopt);
  EXPECT_EQ(nick_only.message_type, 641);
  EXPECT_EQ(nick_only.payload, "n");

  const Frame pair = encode_direct_browse_pair(DirectBrowseKind::Error, "a", "b c");
  EXPECT_EQ(pair.message_type, 642);
  EXPECT_EQ(pair.payload, "a b c");

  const Frame error = encode_direct_browse_error("joe", "not online");
  EXPECT_EQ(error.message_type, 642);
  EXPECT_EQ(error.payload, "joe \"not online\"");
}

} // namespace
} // namespace kestrum::protocol
