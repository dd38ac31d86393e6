#include "protocol/session/data_port.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(LinkSpeedChange, Decodes) {
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"10", 10}, {"0xA", 10}, {"+10", 10}, {"$a", 10}, {"0", 0}, {"-0", 0}, {"007", 7},
      {"11", std::nullopt}, {"-1", std::nullopt}, {"ten", std::nullopt}, {"", std::nullopt},
      {"$FFFFFFFF", std::nullopt}, // -1 as a pattern is far over 10
      {"1 ", std::nullopt},
  };
  for (const auto& [payload, speed] : cases) {
    SCOPED_TRACE(payload);
    const auto outcome = decode_link_speed_change(frame_of(700, payload));
    if (speed) {
      ASSERT_TRUE(outcome.is_parsed());
      EXPECT_EQ(outcome.value(), *speed);
    } else {
      EXPECT_TRUE(outcome.is_malformed());
    }
  }
  EXPECT_TRUE(decode_link_speed_change(frame_of(703, "1")).is_not_this_type());
}

TEST(DataPortChange, Decodes) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"6699", 6699}, {"$1A2B", 0x1A2B}, {"0x1a2b", 0x1A2B}, {"+6699", 6699}, {"-0", 0},
      {"-1", std::nullopt}, {"65536", std::nullopt}, {"0x", std::nullopt},
      {"66 99", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [payload, port] : cases) {
    SCOPED_TRACE(payload);
    const auto outcome = decode_data_port_change(frame_of(703, payload));
    if (port) {
      ASSERT_TRUE(outcome.is_parsed());
      EXPECT_EQ(outcome.value(), *port);
    } else {
      EXPECT_TRUE(outcome.is_malformed());
    }
  }
  EXPECT_TRUE(decode_data_port_change(frame_of(700, "6699")).is_not_this_type());
}

TEST(DataPortChange, LinkedForm) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<LinkedDataPortChange> decoded;
  };
  const std::vector<Case> cases = {
      {703, "joe 6699", LinkedDataPortChange{"joe", 6699}},
      {703, "joe $1A2B", LinkedDataPortChange{"joe", 0x1A2B}},
      {703, " 6699", std::nullopt}, // empty sender
      {703, "joe", std::nullopt},   // no space
      {703, "joe x", std::nullopt},
      {703, "joe 66 99", std::nullopt},
      {703, "joe ", std::nullopt},
      {700, "joe 6699", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_linked_data_port_change(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(DataPortChange, EncodesTheLinkedFormTheReceiverCanRead) {
  const auto frame = encode_linked_message_703("joe", "0x1a2b");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message_type, 703);
  EXPECT_EQ(frame->payload, "joe 0x1a2b"); // the port text is kept as written
  EXPECT_EQ(decode_linked_data_port_change(*frame), (LinkedDataPortChange{"joe", 0x1a2b}));

  EXPECT_FALSE(encode_linked_message_703("jo e", "6699"));
  EXPECT_FALSE(encode_linked_message_703("", "6699"));
  EXPECT_FALSE(encode_linked_message_703("joe", "65536"));
  EXPECT_FALSE(encode_linked_message_703("joe", ""));
}

TEST(DataPortRequest, DecodesBothTypesAndNeverFails) {
  using Kind = PortOrSpeed::Kind;
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<DataPortRequest> decoded;
  };
  const std::vector<Case> cases = {
      {613, "", DataPortRequest{"", "", "", Kind::Port}},
      {625, "joe", DataPortRequest{"joe", "", "joe", Kind::LinkSpeed}},
      {613, "joe 6699", DataPortRequest{"joe", "6699", "joe 6699", Kind::Port}},
      {625, "\"jo e\" 3 rest", DataPortRequest{"jo e", "3", "\"jo e\" 3 rest", Kind::LinkSpeed}},
      {703, "joe 6699", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_data_port_request(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(DataPortRequest, LinkedForm) {
  using Kind = PortOrSpeed::Kind;
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<LinkedDataPortRequest> decoded;
  };
  const std::vector<Case> cases = {
      {613, "op joe 6699", LinkedDataPortRequest{"op", {"joe", "6699", "joe 6699", Kind::Port}}},
      {625, "op joe", LinkedDataPortRequest{"op", {"joe", "", "joe", Kind::LinkSpeed}}},
      // The client form never fails, so an empty rest still decodes.
      {613, "op ", LinkedDataPortRequest{"op", {"", "", "", Kind::Port}}},
      {613, " joe 6699", std::nullopt},
      {625, "op", std::nullopt},
      {611, "op joe 6699", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_linked_data_port_request(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(DataPortRequest, ValueIsReadForItsKind) {
  using Kind = PortOrSpeed::Kind;
  const auto read = [](std::uint16_t type, std::string_view payload) {
    const Frame frame = frame_of(type, payload);
    return read_port_or_speed(*decode_data_port_request(frame));
  };
  EXPECT_EQ(read(613, "joe 6699"), (PortOrSpeed{Kind::Port, 6699}));
  EXPECT_EQ(read(613, "joe 0x1A2B"), (PortOrSpeed{Kind::Port, 0x1A2B}));
  EXPECT_EQ(read(625, "joe 10"), (PortOrSpeed{Kind::LinkSpeed, 10}));
  EXPECT_EQ(read(625, "joe 6699"), std::nullopt); // a port is no link speed
  EXPECT_EQ(read(613, "joe"), std::nullopt);
  EXPECT_EQ(message_type_of(DataPortRequest{"", "", "", Kind::LinkSpeed}), 625);
}

} // namespace
} // namespace kestrum::protocol
