#include "links/registry/link_dialect_frames.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/links/link_test_frames.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;
using testing::frame_of;

const std::vector<LinkFrame>& batch() {
  static const std::vector<LinkFrame> frames = {
      frame_of(MessageType::LinkServerQuit, "gone.example 3"),
      frame_of(MessageType::LinkServerPublication, "hub.example 8888 Hub 5 x 1 0 desc 1"),
      frame_of(MessageType::LinkServerPublication, "leaf.example 8888 Leaf 6 x 5 0 desc"),
  };
  return frames;
}

TEST(PrepareLinkFramesForDialect, PreparesEveryFrameInOrder) {
  struct Case {
    LinkDialect dialect;
    std::vector<std::string> payloads;
  };
  const std::vector<Case> cases = {
      {LinkDialect::Kestrum,
       {"gone.example 3", "hub.example 8888 Hub 5 x 1 0 desc 1",
        "leaf.example 8888 Leaf 6 x 5 0 desc"}},
      {LinkDialect::RozuzUdo24,
       {"gone.example 3", "hub.example 8888 Hub 5 x 1 0 desc",
        "leaf.example 8888 Leaf 6 x 5 0 desc"}},
      {LinkDialect::RozuzUdo23,
       {"gone.example 3", "hub.example 8888 Hub 5 x 1 0 desc",
        "leaf.example 8888 Leaf 6 x 5 0 desc"}},
      {LinkDialect::Vantrel,
       {"gone.example 3", "hub.example 8888 Hub 5 x 1 0 desc",
        "leaf.example 8888 Leaf 6 x 5 0 desc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    const auto prepared = prepare_link_frames_for_dialect(batch(), c.dialect);
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(prepared->size(), c.payloads.size());
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ((*prepared)[i].message_type, batch()[i].message_type);
      EXPECT_EQ((*prepared)[i].payload, c.payloads[i]);
      EXPECT_EQ((*prepared)[i].payload.data(), batch()[i].payload.data()) << "bytes are shared";
    }
  }
}

TEST(PrepareLinkFramesForDialect, OneFrameThatCannotBePreparedSpoilsTheBatch) {
  std::vector<LinkFrame> frames = batch();
  frames.push_back(frame_of(MessageType::LinkUserState, std::string(65536, 'x')));
  for (const LinkDialect dialect : {LinkDialect::Kestrum, LinkDialect::RozuzUdo23}) {
    EXPECT_EQ(prepare_link_frames_for_dialect(frames, dialect), std::nullopt);
  }
}

TEST(PrepareLinkFramesForDialect, EmptyBatchIsAnEmptyList) {
  const auto prepared = prepare_link_frames_for_dialect({}, LinkDialect::RozuzUdo24);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->empty());
}

} // namespace
} // namespace kestrum
