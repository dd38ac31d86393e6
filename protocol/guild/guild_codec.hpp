#pragma once

// Reading and writing guild messages (guild_message.hpp holds the line grammar of each).
//
// Field kinds and their rules, applied by the decoder and the encoder alike:
//   server name    1 to 63 bytes of ASCII letters, digits, ".", "-", "_"
//   label          "-" (no label) or a server label (guild_names.hpp)
//   token          1 to 255 bytes of UTF-8, no space, no '"', no control byte, no DEL
//   printable word 1 to 255 bytes, each 33 to 126
//   hex32, hex64   exactly 32 (64) characters of 0-9 a-f
//   number         ASCII digits, no sign, no leading zero ("0" alone is zero), within
//                  the field's width or range
// A field read "next" is followed by exactly one space; the last field ends the line;
// a "rest" is the remaining text as it is. Quoted texts contain no double quote.
//
// Decoding never fails as a whole: a frame is not a guild frame (types outside 9000 to
// 9199), of an unknown guild type, malformed (the payload is not UTF-8 or breaks a rule
// of its type), or a message. Encoding checks the fields of the message in a fixed
// order and names the first that fails; an entry (browse, search, transfer) is written
// and read back, and any difference refuses it with the word "body". Relayed bodies
// (9080) are kept raw by the decoder; the encoder checks their form.
//
// Pure: no I/O, no state. Decoding copies only the fields it returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/guild/guild_message.hpp"

namespace kestrum::protocol {

struct GuildNotGuild {
  std::uint16_t type = 0;
  friend bool operator==(const GuildNotGuild&, const GuildNotGuild&) = default;
};
struct GuildUnknownType {
  std::uint16_t type = 0;
  friend bool operator==(const GuildUnknownType&, const GuildUnknownType&) = default;
};
struct GuildMalformed {
  std::uint16_t type = 0;
  friend bool operator==(const GuildMalformed&, const GuildMalformed&) = default;
};

using GuildFrameOutcome = std::variant<GuildNotGuild, GuildUnknownType, GuildMalformed, GuildMessage>;

// True for the 34 known guild types.
[[nodiscard]] bool is_known_guild_type(std::uint16_t type) noexcept;

// The outcome of one received frame (see the file comment).
[[nodiscard]] GuildFrameOutcome decode_guild_frame(std::uint16_t type, std::string_view payload);

// The per-type parser over a payload already known to be UTF-8 text of a known type;
// none when a rule is broken.
[[nodiscard]] std::optional<GuildMessage> decode_guild_message(std::uint16_t type,
                                                               std::string_view text);

// Why a message cannot be written: `field` names the first failing check ("srv",
// "nick", "body", ...); TooLong carries the payload length that passed the limit.
struct GuildEncodeError {
  enum class Kind : std::uint8_t { InvalidField, TooLong };
  Kind kind = Kind::InvalidField;
  std::string_view field; // InvalidField: a fixed word
  std::size_t length = 0; // TooLong
  friend bool operator==(const GuildEncodeError&, const GuildEncodeError&) = default;
};
[[nodiscard]] std::string error_text(const GuildEncodeError& error);

struct GuildPayload {
  std::uint16_t type = 0;
  std::string payload;
};

// The line of `message` and its frame type, or the first failure; the payload may be at
// most the smaller of `max_payload` and 65535 bytes.
[[nodiscard]] std::expected<GuildPayload, GuildEncodeError>
encode_guild_message(const GuildMessage& message, std::size_t max_payload);

// True when `body` has the form its relayed OpenNap `type` asks (430: two tokens; 619:
// a token, q:filename and an optional number; 626, 751, 752: a token and an optional
// non-empty rest; 640, 641: one token), with no control byte and no DEL anywhere.
[[nodiscard]] bool is_valid_relayed_body(std::uint16_t type, std::string_view body) noexcept;

} // namespace kestrum::protocol
