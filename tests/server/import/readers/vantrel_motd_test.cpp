#include "import/readers/vantrel_motd.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;

TEST(VantrelMotd, ReadsCrLfLinesAndNamesTheFirstBadOne) {
  EXPECT_EQ(read_vantrel_motd("Hi\r\n\x82\xa0"), "Hi\n\xe3\x81\x82\n");
  EXPECT_EQ(read_vantrel_motd("Hi\r\n"), "Hi\n");
  EXPECT_EQ(read_vantrel_motd(""), "");
  const std::pair<std::string, MotdLineFault> cases[] = {
      {"a\r\nb\n", {2, "has LF without CR"}},
      {"a\rb\r\n", {1, "has CR without LF"}},
      {"a\r\n\0\r\n"s, {2, "has a NUL character"}},
      {"a\r\n\x82\r\n", {2, "is not CP932"}},
  };
  for (const auto& [bytes, fault] : cases) {
    const auto text = read_vantrel_motd(bytes);
    ASSERT_FALSE(text.has_value()) << fault.reason;
    EXPECT_EQ(text.error(), fault);
  }
}

} // namespace
} // namespace kestrum
