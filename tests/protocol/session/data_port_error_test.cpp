#include "protocol/session/data_port_error.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(DataPortError, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<DataPortError> expected;
  };
  const std::vector<Case> cases = {
      {626, "joe", DataPortError{"joe", std::nullopt}},
      {626, "joe ", DataPortError{"joe", std::nullopt}},
      {626, "joe bob 6699", DataPortError{"joe", "bob 6699"}},
      {626, "joe \"a b\"", DataPortError{"joe", "a b"}},
      {626, "", Malformed{}},
      {627, "joe", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_data_port_error(Frame{c.type, SharedBytes::copy_of(c.payload)}), c.expected);
  }
}

TEST(DataPortError, Encodes) {
  const Frame plain = encode_data_port_error("joe", std::nullopt);
  EXPECT_EQ(plain.message_type, 626);
  EXPECT_EQ(plain.payload, "joe");
  EXPECT_EQ(encode_data_port_error("joe", "bob").payload, "joe bob");
  EXPECT_EQ(encode_data_port_error("joe", "").payload, "joe ");
}

} // namespace
} // namespace kestrum::protocol
