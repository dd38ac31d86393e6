#pragma once

// The common field layer of OpenNap payloads: the tokenizer, the remaining-payload
// tail used for free text, the number readers, the field writers of the encoders, and
// DecodeOutcome, the result convention of the message decoders.
//
// Payload grammar read by tokenize_payload:
//
//   payload = [ token *( SP token ) ] [ SP ]
//   token   = DQ *byte DQ        ; quoted: may hold spaces and quotes; the closing quote
//                                ; is one followed by SP or the end of the payload
//           / 1*byte             ; plain: runs to the next SP that is not at a token start
//
// Quirks the peers rely on: the second of two spaces in a row begins the next token
// (so it belongs to that token), a leading space belongs to the first token, a
// trailing single space adds no token, an unterminated quoted token stops one byte
// short of the payload's end, and a lone opening quote at the end is one empty token.
//
// Writing: fields are joined by exactly one space; numbers are plain decimal; a field
// that may hold spaces is written with quote_field; a free-text last field is written
// unchanged (decoders read it back with payload_tail_after_tokens).
//
// Nothing here fails with an error value: results that do not read are none. All
// views returned are views into the caller's payload; nothing is copied except by the
// writers. Pure and thread-safe.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// --- Decoder results ------------------------------------------------------------------

// The frame's message type is not one the decoder handles; the payload was not read.
// Handler chains pass the frame on to the next decoder.
struct NotThisType {
  friend bool operator==(NotThisType, NotThisType) = default;
};
// The type matched but the payload lacks what the decoder needs. Carries no detail.
struct Malformed {
  friend bool operator==(Malformed, Malformed) = default;
};

// The result of a message decoder: NotThisType, a failure (Malformed unless a decoder
// reports a richer error) or the parsed message. Decoders return the alternatives
// directly: `return NotThisType{};`, `return Malformed{};`, `return message;`.
template <typename T, typename Failure = Malformed>
class DecodeOutcome {
public:
  DecodeOutcome(NotThisType) noexcept : state_(std::in_place_index<0>) {}
  DecodeOutcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  DecodeOutcome(T parsed) : state_(std::in_place_index<2>, std::move(parsed)) {}

  [[nodiscard]] bool is_not_this_type() const noexcept { return state_.index() == 0; }
  [[nodiscard]] bool is_malformed() const noexcept { return state_.index() == 1; }
  [[nodiscard]] bool is_parsed() const noexcept { return state_.index() == 2; }

  // The parsed message; only when is_parsed().
  [[nodiscard]] T& value() & {
    assert(is_parsed() && "DecodeOutcome::value on an unparsed outcome");
    return std::get<2>(state_);
  }
  [[nodiscard]] const T& value() const& {
    assert(is_parsed() && "DecodeOutcome::value on an unparsed outcome");
    return std::get<2>(state_);
  }
  [[nodiscard]] T&& value() && {
    assert(is_parsed() && "DecodeOutcome::value on an unparsed outcome");
    return std::get<2>(std::move(state_));
  }
  // The parsed message, or null.
  [[nodiscard]] const T* parsed() const noexcept { return std::get_if<2>(&state_); }
  [[nodiscard]] T* parsed() noexcept { return std::get_if<2>(&state_); }
  // The failure; only when is_malformed().
  [[nodiscard]] const Failure& failure() const {
    assert(is_malformed() && "DecodeOutcome::failure on an outcome that did not fail");
    return std::get<1>(state_);
  }

  friend bool operator==(const DecodeOutcome&, const DecodeOutcome&) = default;

private:
  std::variant<NotThisType, Failure, T> state_;
};

// --- Tokens ---------------------------------------------------------------------------

// A half-open byte range [start, end) of a payload. The quotes of a quoted token lie
// outside its range.
struct TokenRange {
  std::size_t start = 0;
  std::size_t end = 0;

  [[nodiscard]] std::string_view in(std::string_view payload) const noexcept {
    return payload.substr(start, end - start);
  }
  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

// The ordered tokens of one payload. The first kInlineTokens live inside the object, so
// tokenizing a typical payload does not touch the heap; longer lists move to the heap.
class TokenList {
public:
  static constexpr std::size_t kInlineTokens = 16;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const TokenRange* begin() const noexcept { return data(); }
  [[nodiscard]] const TokenRange* end() const noexcept { return data() + size_; }
  [[nodiscard]] const TokenRange& operator[](std::size_t i) const noexcept {
    assert(i < size_ && "token index out of range");
    return data()[i];
  }

  void push_back(TokenRange token);

private:
  [[nodiscard]] const TokenRange* data() const noexcept {
    return size_ <= kInlineTokens ? inline_.data() : heap_.data();
  }

  std::array<TokenRange, kInlineTokens> inline_{};
  std::vector<TokenRange> heap_;
  std::size_t size_ = 0;
};

// Splits a payload into tokens by the grammar above; never fails (an empty payload
// gives an empty list).
[[nodiscard]] TokenList tokenize_payload(std::string_view payload);

// The range from token n (counted from 0) to the end of the payload, read with the
// tokenizer's rules, for a free-text field that may hold spaces:
// - token n ends at a separating space: from its start to the end;
// - token n is quoted and its closing quote ends the payload: the inside of the quotes;
// - token n is quoted and more follows: from its opening quote to the end (the quotes
//   stay, because more fields follow);
// - the payload ends inside token n: from its start to the end (one byte short inside
//   unterminated quotes).
// None when there are fewer than n + 1 tokens, the payload is empty, or it ends right
// after a separator, a closing quote or a lone opening quote.
[[nodiscard]] std::optional<TokenRange> payload_tail_after_tokens(std::string_view payload,
                                                                  std::size_t n);

// Token 0 and payload_tail_after_tokens(payload, 1), read in one walk that stops after
// token 1 (so the rest of a long text is not tokenized). None when the payload has no
// token; `tail` none when payload_tail_after_tokens would answer none.
struct HeadAndTail {
  TokenRange head;
  std::optional<TokenRange> tail;

  friend bool operator==(const HeadAndTail&, const HeadAndTail&) = default;
};
[[nodiscard]] std::optional<HeadAndTail> first_token_and_tail(std::string_view payload);

// Token 0 and the rest of the payload from token 1 on (payload_tail_after_tokens with
// n = 1). None when the payload is empty, has fewer than `min_tokens` tokens, or has no
// such rest.
struct FirstTokenSplit {
  std::string_view first;
  std::string_view rest;

  friend bool operator==(const FirstTokenSplit&, const FirstTokenSplit&) = default;
};
[[nodiscard]] std::optional<FirstTokenSplit> split_first_token(std::string_view payload,
                                                               std::size_t min_tokens);

// A payload relayed over a server link: the issuing user's name, one space, and the
// client's payload. None when the payload holds no space or the name before the first
// space is empty. Both parts are views into `payload`; the rest is not examined.
struct LinkSenderSplit {
  std::string_view sender;
  std::string_view rest;

  friend bool operator==(const LinkSenderSplit&, const LinkSenderSplit&) = default;
};
[[nodiscard]] std::optional<LinkSenderSplit> split_link_sender(std::string_view payload) noexcept;

// --- Number readers -------------------------------------------------------------------

// ASCII digits only, no leading zero, a value from 1 to 2147483647.
[[nodiscard]] std::optional<std::int32_t> parse_strict_decimal(std::string_view field) noexcept;
// One or more ASCII digits (leading zeros allowed) with a value of at most 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_u16_digits(std::string_view field) noexcept;
// The number when it is 1 to 65535 (a port, as a row or a setting stores it).
[[nodiscard]] std::optional<std::uint16_t> check_nonzero_u16(std::int64_t value) noexcept;
// The number when it is 1 to 2147483647 (a server id, as a link line names it).
[[nodiscard]] std::optional<std::int32_t> check_positive_i32(std::int64_t value) noexcept;

// The sign and magnitude of a number in the grammar that the readers below and the linked
// servers' 64-bit figures share: an optional "+" or "-", then decimal digits, or
// hexadecimal digits (either case) after "$", "0x", "0X", "x" or "X"; at least one digit
// and no other byte. None for any other field and for a magnitude above `max_magnitude`
// (at most 2^63); each reader then applies its own rule to the sign.
struct SignedMagnitude {
  bool negative = false;
  bool hexadecimal = false;
  std::uint64_t magnitude = 0;
};
[[nodiscard]] std::optional<SignedMagnitude>
read_signed_magnitude(std::string_view field, std::uint64_t max_magnitude) noexcept;

// A 16-bit number as clients write ports: an optional "+" (or a "-" that is only
// allowed when the value is 0), then decimal digits, or hexadecimal digits (either
// case) after "$", "0x", "0X", "x" or "X". At least one digit; no other byte; at most
// 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port_number(std::string_view field) noexcept;

// A signed or unsigned 32-bit number as clients and linked servers write counters: an
// optional "+" or "-", then decimal digits, or hexadecimal digits (either case) after
// "$", "0x", "0X", "x" or "X". At least one digit; no other byte. Decimal without a
// minus is at most 2147483647; hexadecimal without a minus is any 32-bit pattern (so
// "$FFFFFFFF" reads as -1); with a minus the value must be at least -2147483648.
[[nodiscard]] std::optional<std::int32_t> parse_int32(std::string_view field) noexcept;

// A number as linked servers write their fields: the grammar of parse_int32, read as a
// 32-bit pattern: 0..4294967295 without a minus sign (decimal or hexadecimal alike),
// -2147483648..-1 with one. Callers take the width they need from the value (its low
// 16 bits, or its unsigned or signed 32-bit form).
[[nodiscard]] std::optional<std::int64_t> parse_link_number(std::string_view field) noexcept;

// A plain signed decimal: one optional "+" or "-", then one or more ASCII digits
// (leading zeros allowed), with a value from `min` to `max`. None for an empty field, a
// lone sign, any other byte or a value out of range.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view field,
                                                               std::int64_t min,
                                                               std::int64_t max) noexcept;

// The value field of a privileged data-port (613) or link-speed (625) request, read by
// parse_port_number: any value is a port for 613; for 625 it must be at most 10. None
// (invalid) when the field does not read, the speed is over 10, or the type is neither.
struct PortOrSpeed {
  enum class Kind : std::uint8_t { Port, LinkSpeed };
  Kind kind = Kind::Port;
  std::uint16_t value = 0;

  friend bool operator==(const PortOrSpeed&, const PortOrSpeed&) = default;
};
[[nodiscard]] std::optional<PortOrSpeed> parse_port_or_speed(std::uint16_t message_type,
                                                             std::string_view value_field) noexcept;

// --- Field writers --------------------------------------------------------------------

// How a server-link payload writes one text field, given its encoded bytes, so that
// tokenize_payload reads the same text back:
//   Blank       two double quotes: the text is empty or made only of SP, HT, LF, FF, CR
//   Unwritable  the text holds a double quote followed by a space, which would end a
//               quoted field early: no form reads it back, so the message is not built
//   Quoted      between double quotes, nothing escaped: the text holds a space or opens
//               with a double quote (a plain field opening with one reads as quoted)
//   Plain       as it is
enum class LinkTextForm : std::uint8_t { Blank, Unwritable, Quoted, Plain };
[[nodiscard]] LinkTextForm link_text_form(std::string_view encoded) noexcept;
// Appends `encoded` in its link_text_form, without a separator; false (nothing
// appended) for an Unwritable text.
[[nodiscard]] bool append_link_text_field(std::string& payload, std::string_view encoded);

// The bytes to write for one field: `""` when every byte is at most 0x20 (the empty
// field included), the field unchanged when it holds no space, else the field between
// double quotes (quotes inside are not escaped).
[[nodiscard]] std::string quote_field(std::string_view field);
// Appends what quote_field(field) returns.
void quote_field_into(std::string& out, std::string_view field);

// Appends `value` in plain decimal as one more field: preceded by one space unless the
// payload is still empty.
void push_decimal_field(std::string& payload, std::uint64_t value);
// Appends `field` unchanged as one more field, preceded by one space unless the payload
// is still empty (so an empty first field leaves it empty).
void push_plain_field(std::string& payload, std::string_view field);
// Appends `field` between two double quotes as one more field, spaced like
// push_plain_field. The bytes are not examined and quotes inside are not escaped.
void push_quoted_field(std::string& payload, std::string_view field);
// A text field that push_fields writes between double quotes (push_quoted_field).
struct QuotedField {
  std::string_view text;
};

// Appends `fields` in order as further fields: an unsigned number with
// push_decimal_field, a QuotedField with push_quoted_field, any other text with
// push_plain_field; so a payload's layout reads as one call in field order.
template <class... Fields>
void push_fields(std::string& payload, const Fields&... fields) {
  const auto push = [&payload]<class Field>(const Field& field) {
    if constexpr (std::is_same_v<Field, QuotedField>) {
      push_quoted_field(payload, field.text);
    } else if constexpr (std::is_unsigned_v<Field>) {
      push_decimal_field(payload, field);
    } else {
      push_plain_field(payload, field);
    }
  };
  (push(fields), ...);
}
// `first`, one space and `second`, in one allocation: the two-field payload, its first
// field written even when empty.
[[nodiscard]] std::string space_joined(std::string_view first, std::string_view second);

} // namespace kestrum::protocol
