// The wire form of the initial sync's frames: which types travel in an 8003 envelope from
// this server, the header words in the link's byte order, and the frame limit.

#include "links/initial_sync/initial_sync_frames.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace initial_sync_frames_test {
namespace {

TEST(InitialSyncFrames, BroadcastTypesTravelInAnEnvelopeOthersAsTheyAre) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    bool big_endian;
    std::size_t limit;
    std::optional<std::string> bytes; // none: the frame is not built
  };
  const std::string ban = "bob!* op 1 2 0 \"\" 0 spam";
  const std::vector<Case> cases{
      {"a ban row, enveloped, little-endian", 8024, ban, false, 1024,
       std::string("\x1f\x00\x43\x1f", 4) + "8024 7 " + ban},
      {"a channel definition as it is, big-endian", 8008, "#a 0 topic", true, 1024,
       std::string("\x00\x0a\x1f\x48", 4) + "#a 0 topic"},
      {"an envelope exactly at the limit", 8011, std::string(93, 'x'), true, 100,
       std::string("\x00\x64\x1f\x43", 4) + "8011 7 " + std::string(93, 'x')},
      {"an envelope over the limit", 8011, std::string(94, 'x'), true, 100, std::nullopt},
      {"a bare frame over the limit", 8012, std::string(101, 'x'), true, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncFrameForm form{.dialect = LinkDialect::Kestrum,
                             .utf8 = true,
                             .big_endian = c.big_endian,
                             .max_payload = c.limit,
                             .own_server_id = 7};
    const std::optional<SyncWireFrame> frame = sync_wire_frame(c.type, c.payload, form);
    ASSERT_EQ(frame.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(frame->bytes(), *c.bytes);
    }
  }
}

} // namespace
} // namespace initial_sync_frames_test
} // namespace kestrum
