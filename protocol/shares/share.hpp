#pragma once

// The share family of client messages: publishing files (100, 10300, 870), withdrawing
// them (102, 110), searching (200) and browsing one user's list (211).
//
// Byte grammar (payloads are UTF-8: the session driver converts them with the lossy
// session decoder first, so undecodable bytes arrive as U+FFFD, which is refused):
//
//   token   = plain | quoted         ; tokens are separated by any number of spaces
//   plain   = 1*(any byte but space and '"')
//   quoted  = '"' 1*(any byte but '"') '"'   ; followed by a space or the end
//   entry   = filename checksum size bitrate frequency duration
//
//   100    entry [ignored tokens]
//   10300  path size checksum content-type [ignored tokens]
//   870    directory 1*entry             ; path = directory bytes + filename bytes
//   102    path, untokenized; an empty payload withdraws everything; a payload of three
//          or more bytes starting with '"' loses its first and last byte
//   110    anything (not read)
//   200    a search query (protocol/shares/search_query.hpp)
//   211    nick                          ; exactly one token
//
// Numbers are plain ASCII decimal digits, leading zeros allowed, no sign. Bytes below
// 0x20 and 0x7F are refused everywhere (in 870 per group, see decode_share_message).
//
// Every function here is pure and thread-safe and keeps no state. Tokens are views into
// the caller's payload; decoded text fields are owned copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/shares/search_query.hpp"
#include "protocol/shares/share_decode_error.hpp"

namespace kestrum::protocol {

// The checksum written wherever a line names a shared file's checksum (search and browse
// results, transfer offers, guild transfers): the server keeps none, so 32 zeros.
inline constexpr std::string_view kUnknownChecksum = "00000000000000000000000000000000";

// One byte; the numbers are fixed.
enum class MediaType : std::uint8_t { Audio = 0, Video = 1, Image = 2, Text = 3, App = 4, Cd = 5 };

enum class ShareFileKind : std::uint8_t { Mp3 = 0, Generic = 1 };

// One shared file, a tagged struct: an Mp3 entry has `bitrate`, `frequency` and
// `duration` (each below 2^31) and `media` left at Audio; a Generic entry has `media` and
// the three numbers left at 0. The ranges fit the share catalogue's columns.
struct ShareEntry {
  std::string path;      // UTF-8 without U+FFFD; for a batch, directory + file name
  std::int64_t size = 0; // 0 to 9223372036854775807
  ShareFileKind kind = ShareFileKind::Mp3;
  std::uint32_t bitrate = 0;
  std::uint32_t frequency = 0;
  std::uint32_t duration = 0;
  MediaType media = MediaType::Audio;

  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};

// A decoded share-family message: one alternative per variant, in tag order (the index
// of `value` is the tag).
struct ShareMessage {
  struct Share { // 100, kind Mp3
    ShareEntry entry;
    friend bool operator==(const Share&, const Share&) = default;
  };
  struct ShareGeneric { // 10300, kind Generic
    ShareEntry entry;
    friend bool operator==(const ShareGeneric&, const ShareGeneric&) = default;
  };
  struct ShareBatch { // 870, the accepted entries in payload order
    std::vector<ShareEntry> entries;
    friend bool operator==(const ShareBatch&, const ShareBatch&) = default;
  };
  struct Unshare { // 102
    std::string path;
    friend bool operator==(const Unshare&, const Unshare&) = default;
  };
  struct UnshareAll { // 110, or 102 with an empty payload
    friend bool operator==(const UnshareAll&, const UnshareAll&) = default;
  };
  struct Search { // 200
    std::vector<SearchClause> clauses;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Browse { // 211
    std::string nick;
    friend bool operator==(const Browse&, const Browse&) = default;
  };

  std::variant<Share, ShareGeneric, ShareBatch, Unshare, UnshareAll, Search, Browse> value;

  friend bool operator==(const ShareMessage&, const ShareMessage&) = default;
};

// Groups of a batch (870) that were refused while the rest was accepted. Zero for every
// other message.
struct ShareBatchRejections {
  std::uint64_t invalid_text = 0;   // the joined path is not UTF-8 or holds U+FFFD
  std::uint64_t invalid_number = 0; // a size or MP3 number out of range or not decimal
  std::uint64_t malformed = 0;      // a control byte in the group, or bad quoting at the end

  friend bool operator==(const ShareBatchRejections&, const ShareBatchRejections&) = default;
};

struct DecodedShareMessage {
  ShareMessage message;
  ShareBatchRejections rejections;
};

// Whether a share-family type changes the shares: 100, 102, 110, 870 or 10300
// (submissions); additions are 100, 870 and 10300.
[[nodiscard]] constexpr bool is_share_submission_type(std::uint16_t type) noexcept {
  return type == wire(MessageType::Share) || type == wire(MessageType::Unshare) ||
         type == wire(MessageType::UnshareAll) || type == wire(MessageType::ShareBatch) ||
         type == wire(MessageType::ShareGeneric);
}
[[nodiscard]] constexpr bool is_share_addition_type(std::uint16_t type) noexcept {
  return type == wire(MessageType::Share) || type == wire(MessageType::ShareBatch) ||
         type == wire(MessageType::ShareGeneric);
}

// Decodes any of the seven share-family types; NotThisType for every other type, which
// a handler chain takes as "offer the frame to the next decoder". Reads only the frame's
// type and payload. A batch (870) is the one message accepted in part: refused groups
// are counted in the rejections and a batch with none accepted is still a success.
[[nodiscard]] std::expected<DecodedShareMessage, ShareDecodeError>
decode_share_message(const Frame& frame);

// decode_share_message without the batch rejection counts, for callers that only act on
// searches and browses (server links, the linked share query).
[[nodiscard]] std::expected<ShareMessage, ShareDecodeError>
decode_share_request(const Frame& frame);

// The share tokenizer: only the space separates, and quoting is strict. `malformed` is
// set when the scan stopped on bad quoting (a lone or unterminated opening quote, an
// empty quoted token, a closing quote followed by anything but a space, a quote inside a
// plain token); `tokens` then holds the tokens found before that point.
struct ShareTokens {
  std::vector<std::string_view> tokens; // views into the payload, quotes excluded
  bool malformed = false;
};
[[nodiscard]] ShareTokens tokenize_share_text(std::string_view payload);

// The checks shared by 100, 200, 211 and 10300, in order: a control byte is Malformed,
// text that is not UTF-8 or holds U+FFFD is InvalidText, bad quoting is Malformed.
[[nodiscard]] std::expected<std::vector<std::string_view>, ShareDecodeError>
prepare_share_text(std::string_view payload);

// One MP3 entry from its six tokens (file name, checksum, size, bitrate, frequency,
// duration). The path is `directory` followed directly by the file name (no separator
// added); it must be UTF-8 without U+FFFD (InvalidText, checked first). The checksum is
// not read. Numbers out of range are InvalidNumber.
[[nodiscard]] std::expected<ShareEntry, ShareDecodeError>
parse_share_entry(std::span<const std::string_view, 6> tokens,
                  std::optional<std::string_view> directory = std::nullopt);

// Non-empty ASCII digits (leading zeros allowed, no sign) whose value fits 64 bits
// unsigned; anything else is InvalidNumber.
[[nodiscard]] std::expected<std::uint64_t, ShareDecodeError>
parse_decimal_u64(std::string_view token) noexcept;

} // namespace kestrum::protocol
