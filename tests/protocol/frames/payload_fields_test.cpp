#include "protocol/frames/payload_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"

namespace kestrum::protocol {
namespace {

std::vector<std::string> token_texts(std::string_view payload) {
  std::vector<std::string> out;
  for (const TokenRange& token : tokenize_payload(payload)) {
    EXPECT_LE(token.start, token.end);
    EXPECT_LE(token.end, payload.size());
    out.emplace_back(token.in(payload));
  }
  return out;
}

TEST(TokenizePayload, Table) {
  struct Case {
    std::string payload;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"a b c", {"a", "b", "c"}},
      {"a  b", {"a", " b"}}, // the second space begins the next token
      {" a", {" a"}},        // a leading space belongs to the first token
      {"a ", {"a"}},         // a trailing single space adds nothing
      {"", {}},
      {"\"hello world\" x", {"hello world", "x"}},
      {"\"\"", {""}},
      {"a \"", {"a", ""}},        // a lone opening quote is one empty token
      {"\"abc", {"ab"}},          // unterminated: the last byte is left out
      {"ab\"cd", {"ab\"cd"}},     // a quote inside a plain token is ordinary
      {"\"a\"b c\"", {"a\"b c"}}, // only a quote before a space or the end closes
      {"\"a\" \"b\"", {"a", "b"}},
      {"\"\" x", {"", "x"}},
      {"\"", {""}},
      {" ", {" "}},
      {"  ", {" "}},
      {"\" x", {" "}},
      {"a\tb", {"a\tb"}}, // only the space byte separates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload: [" + c.payload + "]");
    EXPECT_EQ(token_texts(c.payload), c.tokens);
  }
}

TEST(TokenizePayload, ManyTokensSpillPastTheInlineCapacity) {
  std::string payload;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    if (i != 0) {
      payload += ' ';
    }
    payload += std::to_string(i);
    expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(token_texts(payload), expected);

  // Copies keep their tokens on either side of the spill.
  const TokenList many = tokenize_payload(payload);
  const TokenList copy = many;
  ASSERT_EQ(copy.size(), 100u);
  EXPECT_EQ(copy[99].in(payload), "99");
  const TokenList few = tokenize_payload("x y");
  const TokenList few_copy = few;
  EXPECT_EQ(few_copy[1].in("x y"), "y");
}

TEST(PayloadTailAfterTokens, Table) {
  struct Case {
    std::string payload;
    std::size_t n;
    std::optional<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"nick \"hello world\"", 1, "hello world"}, // closing quote ends the payload
      {"nick \"hi\" there", 1, "\"hi\" there"},   // more follows: the quotes stay
      {"nick", 1, std::nullopt},
      {"nick ", 1, std::nullopt},
      {"", 0, std::nullopt},
      {"nick hello world", 1, "hello world"},
      {"nick hello world", 0, "nick hello world"},
      {"nick hello world", 2, "world"},
      {"nick hello world", 3, std::nullopt},
      {"nick  two spaces", 1, " two spaces"},
      {"nick \"unterminated", 1, "unterminate"},
      {"nick \"", 1, std::nullopt}, // a lone opening quote
      {"a \"b\" ", 1, "\"b\" "},
      {"a \"b\"", 0, "a \"b\""},
      {"\"a b\" c", 0, "\"a b\" c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload: [" + c.payload + "] n=" + std::to_string(c.n));
    const auto tail = payload_tail_after_tokens(c.payload, c.n);
    ASSERT_EQ(tail.has_value(), c.tail.has_value());
    if (tail) {
      EXPECT_EQ(tail->in(c.payload), *c.tail);
    }
  }
}

// The one-walk reader agrees with the tokenizer's token 0 and the tail from token 1.
TEST(FirstTokenAndTail, AgreesWithTheTokenizerAndTheTailReader) {
  const std::vector<std::string> payloads = {
      "a b c", "a  b", " a", "a ", "", "\"hello world\" x", "\"\"", "a \"", "\"abc",
      "\"a\"b c\"", "\"a\" \"b\"", "\" x", " ", "  ", "nick \"hello world\"",
      "nick \"hi\" there", "nick", "nick \"unterminated", "nick \"", "a \"b\" ",
      "nick  two spaces", "joe \"a b\" c", "a\"b c", "ab c\"d e", "a b\"", "a  \"b c\"",
      "a \"b c", "ab\" \"c d\"", "a b ", "ab  ", "a\"", "nick hello there, how are you"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE("payload: [" + payload + "]");
    const TokenList tokens = tokenize_payload(payload);
    const std::optional<HeadAndTail> split = first_token_and_tail(payload);
    ASSERT_EQ(split.has_value(), !tokens.empty());
    if (split) {
      EXPECT_EQ(split->head, tokens[0]);
      EXPECT_EQ(split->tail, payload_tail_after_tokens(payload, 1));
    }
  }
}

TEST(SplitFirstToken, Table) {
  struct Case {
    std::string payload;
    std::size_t min_tokens;
    std::optional<FirstTokenSplit> split;
  };
  const std::vector<Case> cases = {
      {"joe server 8888", 3, FirstTokenSplit{"joe", "server 8888"}},
      {"joe server", 3, std::nullopt},
      {"joe server", 2, FirstTokenSplit{"joe", "server"}},
      {"joe", 1, std::nullopt}, // no rest
      {"", 0, std::nullopt},
      {"joe \"a b\" c", 2, FirstTokenSplit{"joe", "\"a b\" c"}},
      {"joe \"a b\"", 2, FirstTokenSplit{"joe", "a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("payload: [" + c.payload + "]");
    EXPECT_EQ(split_first_token(c.payload, c.min_tokens), c.split);
  }
}

TEST(NumberReaders, StrictDecimal) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"1", 1},
      {"2147483647", 2147483647},
      {"42", 42},
      {"0", std::nullopt},
      {"01", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_strict_decimal(field), value) << "[" << field << "]";
  }
}

TEST(NumberReaders, U16Digits) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", 0},
      {"65535", 65535},
      {"00065535", 65535},
      {"6699", 6699},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"999999999999999999999", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_u16_digits(field), value) << "[" << field << "]";
  }
}

TEST(NumberReaders, RangeChecks) {
  EXPECT_EQ(check_nonzero_u16(0), std::nullopt);
  EXPECT_EQ(check_nonzero_u16(-1), std::nullopt);
  EXPECT_EQ(check_nonzero_u16(-65535), std::nullopt);
  EXPECT_EQ(check_nonzero_u16(1), 1);
  EXPECT_EQ(check_nonzero_u16(65535), 65535);
  EXPECT_EQ(check_nonzero_u16(65536), std::nullopt);
  EXPECT_EQ(check_positive_i32(0), std::nullopt);
  EXPECT_EQ(check_positive_i32(-1), std::nullopt);
  EXPECT_EQ(check_positive_i32(1), 1);
  EXPECT_EQ(check_positive_i32(2147483647), 2147483647);
  EXPECT_EQ(check_positive_i32(2147483648), std::nullopt);
}

TEST(NumberReaders, PortNumber) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"6699", 6699},
      {"+6699", 6699},
      {"$1A2B", 0x1A2B},
      {"0x1a2b", 0x1A2B},
      {"0X1A2B", 0x1A2B},
      {"x1a2b", 0x1A2B},
      {"X1A2B", 0x1A2B},
      {"+$ff", 255},
      {"0", 0},
      {"-0", 0},
      {"-0x0", 0},
      {"-$000", 0},
      {"65535", 65535},
      {"$FFFF", 65535},
      {"0065535", 65535},
      {"-1", std::nullopt},
      {"65536", std::nullopt},
      {"$10000", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"66 99", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1g", std::nullopt},
      {"12a", std::nullopt},
      {"$-1", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_port_number(field), value) << "[" << field << "]";
  }
}

TEST(NumberReaders, PortOrSpeed) {
  const auto port = wire(MessageType::DataPortRequest);
  const auto speed = wire(MessageType::LinkSpeedRequest);
  struct Case {
    std::uint16_t type;
    std::string field;
    std::optional<PortOrSpeed> result;
  };
  const std::vector<Case> cases = {
      {port, "6699", PortOrSpeed{PortOrSpeed::Kind::Port, 6699}},
      {port, "$FFFF", PortOrSpeed{PortOrSpeed::Kind::Port, 65535}},
      {port, "0", PortOrSpeed{PortOrSpeed::Kind::Port, 0}},
      {port, "65536", std::nullopt},
      {port, "", std::nullopt},
      {speed, "10", PortOrSpeed{PortOrSpeed::Kind::LinkSpeed, 10}},
      {speed, "0xA", PortOrSpeed{PortOrSpeed::Kind::LinkSpeed, 10}},
      {speed, "-0", PortOrSpeed{PortOrSpeed::Kind::LinkSpeed, 0}},
      {speed, "11", std::nullopt},
      {speed, "x", std::nullopt},
      {700, "5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port_or_speed(c.type, c.field), c.result) << c.type << " [" << c.field << "]";
  }
}

TEST(NumberReaders, Int32) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+10", 10},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", std::nullopt},
      // Hexadecimal without a minus is a 32-bit pattern.
      {"0xFFFFFFFF", -1},
      {"$ffffffff", -1},
      {"+X80000000", -2147483647 - 1},
      {"0x100000000", std::nullopt},
      {"-0x80000000", -2147483647 - 1},
      {"-$80000001", std::nullopt},
      {"x7fffffff", 2147483647},
      {"00000000000000000000042", 42},
      {"99999999999999999999999", std::nullopt}, // would overflow 64 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"--1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0xg", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_int32(field), value) << "[" << field << "]";
  }
}

TEST(NumberReaders, LinkNumber) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"+8080", 8080},
      {"0x1F90", 8080},
      {"4294967295", 4294967295},          // a 32-bit pattern, decimal too
      {"$FFFFFFFF", 4294967295},
      {"4294967296", std::nullopt},
      {"-1", -1},
      {"-2147483648", -2147483648},
      {"-2147483649", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_link_number(field), value) << "[" << field << "]";
  }
}

TEST(NumberReaders, SignedDecimal) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    EXPECT_EQ(parse_signed_decimal(field, kMin, kMax), value) << "[" << field << "]";
  }
  EXPECT_EQ(parse_signed_decimal("6", 0, 5), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("-1", 0, 5), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("5", 0, 5), 5);
}

TEST(SplitLinkSender, Table) {
  const std::vector<std::pair<std::string, std::optional<LinkSenderSplit>>> cases = {
      {"joe 6699", LinkSenderSplit{"joe", "6699"}},
      {"joe ", LinkSenderSplit{"joe", ""}},
      {"joe  a b", LinkSenderSplit{"joe", " a b"}}, // only the first space separates
      {"\"j o\" x", LinkSenderSplit{"\"j", "o\" x"}}, // quotes do not group here
      {" 6699", std::nullopt},
      {"joe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [payload, split] : cases) {
    EXPECT_EQ(split_link_sender(payload), split) << "[" << payload << "]";
  }
}

TEST(FieldWriters, QuoteField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"  ", "\"\""},
      {std::string("\t\n\x01 ", 4), "\"\""}, // every byte at most 0x20
      {"ab", "ab"},
      {"a b", "\"a b\""},
      {"a\"b c", "\"a\"b c\""}, // inner quotes are not escaped
      {"a\tb", "a\tb"},         // only a space needs quotes
      {" a", "\" a\""},
  };
  for (const auto& [field, written] : cases) {
    EXPECT_EQ(quote_field(field), written) << "[" << field << "]";
    std::string appended = "x ";
    quote_field_into(appended, field);
    EXPECT_EQ(appended, "x " + written);
  }
}

TEST(FieldWriters, LinkTextField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {" \t\r\n\f", "\"\""},
      {"\x01", "\x01"}, // only the five white-space bytes make a text blank
      {"a b", "\"a b\""},
      {"a\tb", "a\tb"},
      {"say \"hi\"", "\"say \"hi\"\""},
      {"\"x", "\"\"x\""}, // a plain field opening with a quote would read as quoted
      {"\"", "\"\"\""},
  };
  for (const auto& [text, written] : cases) {
    std::string payload;
    EXPECT_TRUE(append_link_text_field(payload, text));
    EXPECT_EQ(payload, written) << "[" << text << "]";
    // Whatever is written reads back as the one text (blank texts as empty).
    const TokenList tokens = tokenize_payload(payload);
    ASSERT_EQ(tokens.size(), 1U) << payload;
    if (link_text_form(text) != LinkTextForm::Blank) {
      EXPECT_EQ(tokens[0].in(payload), text);
    }
  }
  // A quote followed by a space would end a quoted field: such a text is never written.
  std::string payload = "x";
  EXPECT_FALSE(append_link_text_field(payload, "a\" 5 b"));
  EXPECT_EQ(payload, "x");
}

TEST(FieldWriters, PushDecimalField) {
  std::string payload;
  push_decimal_field(payload, 0);
  EXPECT_EQ(payload, "0");
  push_decimal_field(payload, 18446744073709551615ull);
  EXPECT_EQ(payload, "0 18446744073709551615");
  std::string named = "joe";
  push_decimal_field(named, 42);
  EXPECT_EQ(named, "joe 42");
}

TEST(FieldWriters, PushPlainAndQuotedFields) {
  std::string payload;
  push_plain_field(payload, ""); // an empty first field leaves the payload empty
  push_plain_field(payload, "x");
  EXPECT_EQ(payload, "x");
  push_quoted_field(payload, "a \"b");
  push_quoted_field(payload, "");
  push_plain_field(payload, "");
  EXPECT_EQ(payload, "x \"a \"b\" \"\" ");

  std::string quoted_first;
  push_quoted_field(quoted_first, "");
  EXPECT_EQ(quoted_first, "\"\"");
}

TEST(FieldWriters, PushFieldsWritesEachKindInOrder) {
  // A one-byte number is a number, not a character.
  std::string payload;
  push_fields(payload, std::string_view("joe"), QuotedField{"a b"}, std::uint8_t{7},
              std::uint64_t{18446744073709551615ull}, QuotedField{""});
  EXPECT_EQ(payload, "joe \"a b\" 7 18446744073709551615 \"\"");

  // Spaced like the single writers: an empty first text leaves no leading space, and
  // later fields follow what the payload already holds.
  std::string tail;
  push_fields(tail, std::string_view(), std::uint16_t{0});
  EXPECT_EQ(tail, "0");
  push_fields(tail, QuotedField{"x"}, std::string_view());
  EXPECT_EQ(tail, "0 \"x\" ");
}

TEST(DecodeOutcome, Accessors) {
  DecodeOutcome<int> other = NotThisType{};
  DecodeOutcome<int> bad = Malformed{};
  DecodeOutcome<int> good = 7;
  EXPECT_TRUE(other.is_not_this_type());
  EXPECT_FALSE(other.is_parsed());
  EXPECT_TRUE(bad.is_malformed());
  EXPECT_EQ(bad.parsed(), nullptr);
  ASSERT_TRUE(good.is_parsed());
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(*good.parsed(), 7);
  EXPECT_EQ(good, DecodeOutcome<int>(7));
  EXPECT_NE(good, DecodeOutcome<int>(Malformed{}));
}

} // namespace
} // namespace kestrum::protocol
