#include "protocol/links/link_user_state.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

// The figures form without extension figures, as a narrow or a wide peer gets it.
std::optional<Frame> figures_form(std::string_view nick, const LinkUserState& state, bool wide) {
  return build_link_message_8017(nick, state, std::nullopt,
                                 wide ? LinkDialect::Vantrel : LinkDialect::RozuzUdo24);
}

TEST(LinkUserState, ClampUnsigned) {
  struct Case {
    std::uint64_t value;
    std::uint32_t narrow;
    std::uint32_t wide;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {65535, 65535, 65535},
      {70000, 65535, 70000},
      {2147483647, 65535, 2147483647},
      {2147483648, 65535, 2147483647}, // wide stops at 2^31 - 1, not 2^32 - 1
      {4294967295, 65535, 2147483647},
      {5000000000, 65535, 2147483647},
      {std::numeric_limits<std::uint64_t>::max(), 65535, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(clamp_link_unsigned(c.value, false), c.narrow);
    EXPECT_EQ(clamp_link_unsigned(c.value, true), c.wide);
  }
}

TEST(LinkUserState, ClampInteger) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t value;
    std::int32_t unsigned_narrow;
    std::int32_t unsigned_wide;
    std::int32_t signed_narrow;
    std::int32_t signed_wide;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0},
      {-5, 0, 0, -5, -5},
      {-40000, 0, 0, -32768, -40000},
      {40000, 40000, 40000, 32767, 40000},
      {70000, 65535, 70000, 32767, 70000},
      {-2147483649LL, 0, 0, -32768, -2147483647 - 1},
      {2147483648LL, 65535, 2147483647, 32767, 2147483647},
      {kMin, 0, 0, -32768, -2147483647 - 1},
      {kMax, 65535, 2147483647, 32767, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(clamp_link_integer(c.value, false, false), c.unsigned_narrow);
    EXPECT_EQ(clamp_link_integer(c.value, false, true), c.unsigned_wide);
    EXPECT_EQ(clamp_link_integer(c.value, true, false), c.signed_narrow);
    EXPECT_EQ(clamp_link_integer(c.value, true, true), c.signed_wide);
  }
}

TEST(LinkUserState, EncodesClampedForThePeer) {
  const LinkUserState state{
      .first_figure = 70000,
      .second_figure = 5000000000,
      .counters = {-40000, 40000, -5, 3000000000},
      .speed_class = 255,
      .third_figure = 12,
  };
  struct Case {
    bool wide;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {false, "joe 65535 65535 -32768 32767 -5 32767 255 12"},
      {true, "joe 70000 2147483647 -40000 40000 -5 2147483647 255 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wide);
    const auto frame = figures_form("joe", state, c.wide);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->message_type, wire(MessageType::LinkUserState));
    EXPECT_EQ(frame->payload, c.payload);
  }
  EXPECT_EQ(figures_form("joe", LinkUserState{}, false)->payload, "joe 0 0 0 0 0 0 0 0");
}

TEST(LinkUserState, EncodeRefusesBadNick) {
  for (const std::string_view nick : {"", "jo e", " joe", "joe "}) {
    EXPECT_EQ(figures_form(nick, LinkUserState{}, true), std::nullopt) << "[" << nick << "]";
  }
}

TEST(LinkUserState, DecodeCases) {
  using Numbers = std::array<std::optional<std::int32_t>, 7>; // first, second, c1..c4, third
  struct Case {
    std::string payload;
    std::optional<std::string> nick{}; // none: the message does not decode
    Numbers numbers{};
    std::uint8_t speed_class = 0;
  };
  const std::vector<Case> cases = {
      {"joe 10 2048 0 1 2 3 4 0", "joe", {10, 2048, 0, 1, 2, 3, 0}, 4},
      {"  joe   10 2048 0 1 2 3 4 0  ", "joe", {10, 2048, 0, 1, 2, 3, 0}, 4},
      {"joe 10 2048 0 1 2 3 4 0 extra words", "joe", {10, 2048, 0, 1, 2, 3, 0}, 4},
      {"joe abc 2048 0 1 2 3 4 0", "joe", {std::nullopt, 2048, 0, 1, 2, 3, 0}, 4},
      {"joe -1 $10 -0 x 2147483648 0xFFFFFFFF DSL 7",
       "joe",
       {-1, 16, 0, std::nullopt, std::nullopt, -1, 7},
       8},
      {"joe 1 2 3 4 5 6 7 -5", "joe", {1, 2, 3, 4, 5, 6, 0}, 7}, // negative third reads as 0
      {"joe 1 2 3 4 5 6 7 junk", "joe", {1, 2, 3, 4, 5, 6, std::nullopt}, 7},
      {"joe 10 2048 0 1 2 3 4", std::nullopt},    // eight words
      {"joe\t10 2048 0 1 2 3 4 0", std::nullopt}, // only spaces separate words
      {"", std::nullopt},
      {"         ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const auto decoded = decode_link_user_state(frame_of(MessageType::LinkUserState, c.payload));
    if (!c.nick) {
      EXPECT_EQ(decoded, std::nullopt);
      continue;
    }
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->nick, *c.nick);
    const Numbers numbers = {decoded->first_figure, decoded->second_figure, decoded->counters[0],
                             decoded->counters[1],  decoded->counters[2],   decoded->counters[3],
                             decoded->third_figure};
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(decoded->speed_class, c.speed_class);
  }
  EXPECT_EQ(decode_link_user_state(frame_of(MessageType::LinkNotice, "joe 1 2 3 4 5 6 7 8")),
            std::nullopt);
}

TEST(LinkUserState, RoundTrip) {
  const LinkUserState state{
      .first_figure = 123,
      .second_figure = 65535,
      .counters = {-32768, 32767, 0, -1},
      .speed_class = 10,
      .third_figure = 7,
  };
  for (const bool wide : {false, true}) {
    const auto decoded = decode_link_user_state(*figures_form("alice", state, wide));
    ASSERT_TRUE(decoded.has_value());
    const DecodedLinkUserState expected{
        .nick = "alice",
        .first_figure = 123,
        .second_figure = 65535,
        .counters = {-32768, 32767, 0, -1},
        .speed_class = 10,
        .third_figure = 7,
    };
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(LinkUserState, SpeedWords) {
  struct Case {
    std::string word;
    std::uint8_t speed_class;
  };
  const std::vector<Case> cases = {
      {"14.4K", 1},     {"28.8", 2},         {"33.6", 3},
      {"56k", 4},       {"ISDN-64K", 5},     {"128K", 6},
      {"Cable", 7},     {"DSL", 8},          {"T1", 9},
      {"T3", 10},       {"Unknown", 0},      {"x", 0},
      {"9", 9},         {"300", 44},         {"0", 0},
      {"256", 0},       {"2147483647", 255}, {"2147483648", 0}, // does not read as a 32-bit number
      {"-5", 0},        // not all digits: a word without a marker
      {"cable/dsl", 8}, // the last marker that matches wins
      {"T1 ", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.word + "]");
    EXPECT_EQ(link_speed_from_word(c.word), c.speed_class);
  }
}

TEST(LinkUserState, FiguresAndTailFormsPerDialect) {
  const LinkUserState state{
      .first_figure = 70000,
      .second_figure = 2,
      .counters = {-40000, 3, 4, 5},
      .speed_class = 6,
      .third_figure = 100000,
  };
  const ExtensionFigures one_group{{1, 2, 3, 4}, std::nullopt};
  const ExtensionFigures two_groups{{1, 2, 3, 4}, std::array<std::uint64_t, 4>{5, 6, 7, 8}};
  struct Case {
    LinkDialect dialect;
    std::optional<std::string> figures_one; // figures form with one group of figures
    std::optional<std::string> tail;        // tail form: tail 9, extra -3 on Kestrum
  };
  const std::vector<Case> cases = {
      {LinkDialect::RozuzUdo24, "joe 65535 2 -32768 3 4 5 6 65535", std::nullopt},
      {LinkDialect::RozuzUdo23, "joe 65535 2 -32768 3 4 5 6 65535", std::nullopt},
      {LinkDialect::Kestrum, "joe 70000 2 -40000 3 4 5 6 100000 kestrum-ext1 1 2 3 4",
       "joe 70000 2 -40000 3 4 5 6 100000 9 -3"},
      {LinkDialect::Vantrel, "joe 70000 2 -40000 3 4 5 6 100000",
       "joe 70000 2 -40000 3 4 5 6 100000 9 0 0 0 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    EXPECT_EQ(build_link_message_8017("joe", state, one_group, c.dialect)->payload, *c.figures_one);
    const bool kestrum = c.dialect == LinkDialect::Kestrum;
    const auto extra = kestrum ? std::optional<std::int64_t>(-3) : std::nullopt;
    const auto tail = encode_user_state_update("joe", state, false, 9, extra, c.dialect);
    ASSERT_EQ(tail.has_value(), c.tail.has_value());
    if (!tail) {
      continue;
    }
    EXPECT_EQ(tail->payload, *c.tail);
    // Read back on a link of the same dialect, in either text encoding.
    for (const bool utf8 : {false, true}) {
      const auto read = decode_user_state_tail(*tail, utf8, c.dialect);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, (UserStateTail{"joe", 9, extra}));
    }
    // The figures form is no tail form, with or without its extension.
    EXPECT_EQ(decode_user_state_tail(*build_link_message_8017("joe", state, one_group, c.dialect),
                                     true, c.dialect),
              std::nullopt);
  }
  const auto two = build_link_message_8017("joe", state, two_groups, LinkDialect::Kestrum);
  EXPECT_EQ(tokenize_payload(two->payload.view()).size(), 18U);
  EXPECT_EQ(tokenize_payload(build_link_message_8017("joe", state, one_group, LinkDialect::Kestrum)
                                 ->payload.view())
                .size(),
            14U);
  EXPECT_EQ(build_link_message_8017("joe", state, std::nullopt, LinkDialect::Kestrum)->payload,
            "joe 70000 2 -40000 3 4 5 6 100000");
}

TEST(LinkUserState, TailFormNamesAndRefusals) {
  const LinkUserState state{};
  // The figures form takes no name with a space; the tail form quotes it.
  EXPECT_EQ(build_link_message_8017("jo e", state, std::nullopt, LinkDialect::Kestrum),
            std::nullopt);
  EXPECT_EQ(encode_user_state_update("jo e", state, false, 1, 2, LinkDialect::Kestrum)->payload,
            "\"jo e\" 0 0 0 0 0 0 0 0 1 2");
  EXPECT_EQ(encode_user_state_update("console", state, true, 1, std::nullopt, LinkDialect::Vantrel)
                ->payload,
            "console 0 0 0 0 0 0 0 0 1 1 0 0 \"\" 0");
  // Only Kestrum with an extra value and Vantrel without one.
  EXPECT_EQ(encode_user_state_update("joe", state, false, 1, std::nullopt, LinkDialect::Kestrum),
            std::nullopt);
  EXPECT_EQ(encode_user_state_update("joe", state, false, 1, 2, LinkDialect::Vantrel),
            std::nullopt);
  EXPECT_EQ(encode_user_state_update("joe", state, false, 1, std::nullopt, LinkDialect::RozuzUdo24),
            std::nullopt);

  struct Case {
    std::string payload;
    LinkDialect dialect;
    std::optional<UserStateTail> read;
  };
  const std::string figures = "joe 1 2 3 4 5 6 7 8";
  const std::vector<Case> cases = {
      {figures + " -2147483648", LinkDialect::Vantrel, UserStateTail{"joe", -2147483648, {}}},
      {figures + " 2147483648", LinkDialect::Vantrel, std::nullopt},
      {figures + " +7 -9223372036854775808", LinkDialect::Kestrum,
       UserStateTail{"joe", 7, std::numeric_limits<std::int64_t>::min()}},
      // From a Vantrel link the eleventh field is no extra value.
      {figures + " 7 5", LinkDialect::Vantrel, UserStateTail{"joe", 7, {}}},
      // Twelve fields: no extra value even on Kestrum.
      {figures + " 7 5 6", LinkDialect::Kestrum, UserStateTail{"joe", 7, {}}},
      {figures + " 7 +", LinkDialect::Kestrum, std::nullopt},
      {figures + " 7 9223372036854775808", LinkDialect::Kestrum, std::nullopt},
      {figures + " -", LinkDialect::Kestrum, std::nullopt},
      {figures, LinkDialect::Kestrum, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_user_state_tail(frame_of(MessageType::LinkUserState, c.payload), true,
                                     c.dialect),
              c.read);
  }
  // A name that does not decode in the link's encoding refuses the message.
  EXPECT_EQ(decode_user_state_tail(frame_of(MessageType::LinkUserState, "\xff" + figures.substr(3) + " 1"),
                                   true, LinkDialect::Vantrel),
            std::nullopt);
  EXPECT_EQ(decode_user_state_tail(frame_of(MessageType::LinkNotice, figures + " 1"), true,
                                   LinkDialect::Vantrel),
            std::nullopt);
}

TEST(LinkUserState, ExtensionFigures) {
  const std::vector<std::string> seven = {"1", "2", "3", "+4", "5", "6", "7"};
  EXPECT_EQ(parse_extension_figures(seven), (ExtensionFigures{{1, 2, 3, 4}, std::nullopt}));
  const std::vector<std::string> nine = {"1", "2", "3", "4", "5", "6", "7", "18446744073709551615",
                                         "junk"};
  EXPECT_EQ(parse_extension_figures(nine),
            (ExtensionFigures{{1, 2, 3, 4}, std::array<std::uint64_t, 4>{5, 6, 7, 18446744073709551615U}}));
  const std::vector<std::string> bad_second = {"1", "2", "3", "4", "5", "-6", "7", "8"};
  EXPECT_EQ(parse_extension_figures(bad_second), (ExtensionFigures{{1, 2, 3, 4}, std::nullopt}));
  const std::vector<std::string> bad_first = {"1", "x", "3", "4"};
  EXPECT_EQ(parse_extension_figures(bad_first), std::nullopt);
  EXPECT_EQ(parse_extension_figures(std::vector<std::string>{"1", "2", "3"}), std::nullopt);
}

} // namespace
} // namespace kestrum::protocol
