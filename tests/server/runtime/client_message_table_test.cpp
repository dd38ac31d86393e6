// The client message table holds together: each type finds its own row, and a row reads its frame with a decoder exactly when it says what a frame
// the decoder refuses becomes (the planning of the private message and of channel text
// reads the frame itself, with the decoder its row names).

#include "runtime/client_message_table.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ClientMessageTable, EveryTypeFindsItsRow) {
  for (const ClientMessage& row : kClientMessages) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    for (std::size_t t = 0; t < row.types.count; ++t) {
      EXPECT_EQ(client_message(row.types.values.at(t)), &row) << row.types.values.at(t);
    }
  }
  for (const std::uint16_t type : {0, 2, 11, 100, 621, 642, 9999, 65535}) {
    EXPECT_EQ(client_message(type), nullptr) << type;
  }
}

TEST(ClientMessageTable, DecodersAndRefusalsAgree) {
  for (const ClientMessage& row : kClientMessages) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(row.decoder == nullptr, row.malformed.fate == Malformed::Fate::NotRead);
    if (row.content == EventContent::FrameAndReading) {
      EXPECT_EQ(row.decoder, &reads<protocol::decode_private_message>);
    }
    if (row.raw_frames_from) {
      EXPECT_EQ(row.decoder, &reads<protocol::decode_message_402>);
    }
    if (row.malformed.fate == Malformed::Fate::Refused) {
      for (const ClientMessage& other : kClientMessages) {
        EXPECT_NE(other.kind, row.malformed.refusal) << "a refusal is no row's own kind";
      }
    }
  }
}

} // namespace
} // namespace kestrum
