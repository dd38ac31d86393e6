#include "links/frames/server_figures.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

TEST(ServerFigures, FiguresAndTheirFlag) {
  struct Case {
    std::string payload;
    std::optional<ServerFigures> figures;
  };
  const std::vector<Case> cases = {
      {"10 0x20 $ff -5", ServerFigures{{10, 32, 255, -5}, 2}},
      {"10 0x20 $ff -5 1", ServerFigures{{10, 32, 255, -5}, 1}},
      {"10 0x20 $ff -5 0", ServerFigures{{10, 32, 255, -5}, 0}},
      {"10 0x20 $ff -5 7", ServerFigures{{10, 32, 255, -5}, 2}},
      {"1 ZZ 3 4", ServerFigures{{1, std::nullopt, 3, 4}, 2}},
      {"1 2 3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_server_figures(LinkFrame{214, SharedBytes::copy_of(c.payload)}, true), c.figures)
        << c.payload;
  }
  EXPECT_EQ(decode_server_figures(LinkFrame{215, SharedBytes::copy_of("1 2 3 4")}, true),
            std::nullopt);
}

TEST(ServerFigures, LinkI64) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-0x10", -16},
      {"X7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"$8000000000000000", std::nullopt},
      {"-$8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"$10000000000000000", std::nullopt},    // 2^64: past 64 bits, not wrapped
      {"184467440737095516160", std::nullopt}, // 2^64 x 10
      {"+", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_link_i64(text), value) << "[" << text << "]";
  }
}

TEST(ServerFigures, HostAndPort) {
  const std::vector<std::pair<std::string, LinkHostPort>> cases = {
      {"Example.NET", {"example.net", 8888, true}},
      {"  peer:7000 ", {"peer", 7000, true}},
      {"peer:", {"peer", 8888, true}},
      {"peer:abc", {"peer", 8888, true}},
      {"peer:123456", {"peer", 12345, true}},
      {"peer:70000", {"peer", 8888, false}},
      {"peer:0", {"peer", 0, true}},
      {"peer:+5", {"peer", 5, true}},
      {"peer:+", {"peer", 8888, true}},
      {"peer:-1", {"peer", 8888, true}},
      {"peer:65535", {"peer", 65535, true}},
      {"peer:65536", {"peer", 8888, false}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_link_host_port(text), expected) << "[" << text << "]";
  }
}

TEST(ServerFigures, ControlCharactersOfPeerTextsBecomeSpaces) {
  EXPECT_EQ(blank_control_characters(std::nullopt), std::nullopt);
  EXPECT_EQ(blank_control_characters(std::string("a\tb\x7F" "c\xC2\x85" "d\xE3\x81\x82")),
            "a b c d\xE3\x81\x82");
  EXPECT_EQ(blank_control_characters(std::string("\xFF\x01")), "\xFF ");
}

} // namespace
} // namespace kestrum
