#pragma once

// Channel ban list requests (client to server) and the ban list reply (server to
// client). Requests split on ASCII whitespace (protocol/frames/ascii_words.hpp), not with the
// payload tokenizer.
//
// Byte grammar (ws = TAB / LF / FF / CR / SP):
//   420 list, 424 clear            = *ws channel [ 1*ws user ] [ 1*ws rest ]
//   422 add, 423 remove, 8111 ban address
//                                  = *ws channel 1*ws user [ 1*ws rest ]
//       ; only the first two words are read; `rest` (a reason, say) is not carried
//   421 reply entry                = first SP second   ; both written unchanged
//   420 reply end marker           = the given bytes, unchanged
//
// Decoded fields are copied byte strings; the caller converts them with the session's
// text encoding. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelBanRequest {
  // Wire-independent codes the channel code switches on; the numbers are fixed.
  enum class Kind : std::uint8_t {
    List = 0,       // 420
    Add = 1,        // 422
    Remove = 2,     // 423
    Clear = 3,      // 424
    AddressBan = 4, // 8111
  };
  Kind kind = Kind::List;
  std::string channel;
  std::optional<std::string> user; // the second word; always present for Add, Remove, AddressBan

  friend bool operator==(const ChannelBanRequest&, const ChannelBanRequest&) = default;
};

// NotThisType for types other than 420, 422, 423, 424 and 8111; Malformed when the
// payload holds no word, or only one for 422, 423 and 8111.
[[nodiscard]] DecodeOutcome<ChannelBanRequest> decode_channel_ban_request(const Frame& frame);

// The 420 frame that ends a ban list reply; its payload is a copy of `payload`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_ban_list_marker(std::string_view payload, std::size_t max_payload);
// One 421 ban list entry: `first`, one space, `second`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_ban_entry(std::string_view first, std::string_view second, std::size_t max_payload);

} // namespace kestrum::protocol
