/*
 * Turns catalogue rows and session details into the framed bytes of search, browse and hash proof
 * replies. Text that repeats across many lines, the owner's part or the browsed nick, is built and
 * encoded once; append_share_result_frame then joins it to each file's name and figures. Browse
 * lines pass through that same function, so both kinds share one layout and one set of limits. The
 * functions keep no state between calls: the append functions change only the caller's buffer, and
 * failures come back as values.
 */
#include "shares/search/share_result_lines.hpp"

#include <charconv>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "encoding/hex_digits.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share.hpp"
#include "protocol/extension/xkp_hash.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// Converts the whole line before framing it, so for a CP932 requester max_payload is measured
// against the converted bytes, not the UTF-8 ones.
std::expected<protocol::SharedBytes, ShareResultError>
frame_share_line(std::uint16_t message_type, std::string_view line, bool utf8,
                 std::size_t max_payload) {
  if (utf8) {
    auto framed = protocol::encode_frame(message_type, line, max_payload);
    if (!framed) {
      return std::unexpected(ShareResultError(framed.error()));
    }
    return std::move(*framed);
  }
  const auto bytes = encoding::encode_cp932(line);
  if (!bytes) {
    return std::unexpected(ShareResultError(bytes.error()));
  }
  auto framed = protocol::encode_frame(message_type, *bytes, max_payload);
  if (!framed) {
    return std::unexpected(ShareResultError(framed.error()));
  }
  return std::move(*framed);
}

void append_share_figure(std::string& line, std::uint64_t value) {
  // digits10 is 19 for 64 bits, but the largest value has 20 digits. With the leading space that
  // makes 21 characters, exactly this size, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 2];
  digits[0] = ' ';
  const auto written = std::to_chars(digits + 1, std::end(digits), value);
  line.append(digits, written.ptr);
}

// Written with to_chars: these four numbers are most of a result line's formatting.
void append_file_figures(std::string& line, const ShareResultFile& file) {
  append_share_figure(line, file.size);
  append_share_figure(line, file.media.bitrate.value_or(0));
  append_share_figure(line, file.media.frequency.value_or(0));
  append_share_figure(line, file.media.duration.value_or(0));
}

} // namespace

std::string error_text(const ShareResultError& error) {
  if (const auto* text = std::get_if<encoding::Cp932Error>(&error)) {
    return std::string(encoding::error_text(*text));
  }
  return protocol::error_text(std::get<protocol::FrameCodecError>(error));
}

std::uint32_t shown_share_address(UserLevel level, std::optional<std::uint32_t> ipv4) noexcept {
  // A 0 therefore means either a hidden address or an owner without one; the requester cannot tell
  // which.
  return is_moderator_or_above(level) ? ipv4.value_or(0) : 0;
}

std::string share_queue_figure(const std::optional<ShareQueueCounters>& queue) {
  if (!queue) {
    return "n/a";
  }
  // first + second can pass 2^64, so the sum is taken in two parts.
  const std::uint64_t low = queue->first + queue->second;
  // Unsigned addition wraps, and the wrapped sum is smaller than either operand: first = 2^64 - 1
  // and second = 2 give low = 1, so carry is true.
  const bool carry = low < queue->first;
  if (!carry && low < queue->third) {
    // Subtracts the smaller from the larger and writes the sign by hand, since an unsigned
    // difference would wrap: 2 + 3 - 9 has low = 5 and gives "-4".
    return fmt::format("-{}", queue->third - low);
  }
  if (!carry) {
    return fmt::format("{}", low - queue->third);
  }
  // 2^64 + low - third: below 2^65, written through unsigned 128-bit arithmetic.
  __extension__ using Wide = unsigned __int128;
  // Puts back the 2^64 lost in the wrap. With low = 1 and third = 1 the value is
  // 18446744073709551616. It cannot be negative, as third is below 2^64.
  Wide value = (Wide{1} << 64) + low - queue->third;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::expected<std::string, ShareResultError>
share_result_owner_text(const ShareResultOwner& owner, const ShareResultRequester& requester) {
  std::string text;
  text.reserve(owner.nick.size() + owner.software.size() + 48);
  // The leading space lets this text follow the figures directly, with no separator added by the
  // caller.
  fmt::format_to(std::back_inserter(text), " {} {} {}", owner.nick,
                 shown_share_address(requester.level, owner.ipv4), owner.link_speed);
  if (requester.with_queue) {
    text.push_back(' ');
    text.append(share_queue_figure(owner.queue));
  }
  if (requester.with_software) {
    text.push_back(' ');
    if (owner.software.empty() || owner.software.find(' ') != std::string_view::npos) {
      text.push_back('"');
      text.append(owner.software);
      text.push_back('"');
    } else {
      text.append(owner.software);
    }
  }
  if (requester.utf8) {
    return text;
  }
  // The nick and software are converted together, so one character that CP932 cannot hold fails
  // the owner's whole text, before any of its lines is built.
  auto encoded = encoding::encode_cp932(text);
  if (!encoded) {
    return std::unexpected(ShareResultError(encoded.error()));
  }
  return std::move(*encoded);
}

std::expected<void, ShareResultError>
append_share_result_frame(std::string& out, std::uint16_t message_type, std::string_view prefix,
                          std::string_view checksum, const ShareResultFile& file,
                          std::string_view owner_text, const ShareResultRequester& requester) {
  // The header is written by hand below rather than by encode_frame, so the wire limit is checked
  // here, before `out` is touched.
  if (requester.max_payload > protocol::kWireMaxPayload) {
    return std::unexpected(ShareResultError(
        protocol::FrameCodecError::max_payload_exceeds_wire_limit(requester.max_payload)));
  }
  // `out` may already hold earlier frames, so the rollback, the length and the header bytes all
  // count from this offset. The views passed in must not point into `out`, because appending can
  // move its storage.
  const std::size_t start = out.size();
  // Holds the header's place until the payload length is known.
  out.append(protocol::kFrameHeaderSize, '\0');
  out.append(prefix);
  out.push_back('"');
  if (requester.utf8) {
    out.append(file.file_name);
  } else if (const auto encoded = encoding::encode_cp932(file.file_name); encoded) {
    out.append(*encoded);
  } else {
    out.resize(start);
    return std::unexpected(ShareResultError(encoded.error()));
  }
  out.push_back('"');
  out.push_back(' ');
  // The checksum, prefix and owner text are copied as they are; only the file name is converted
  // here, so the others must already be in the requester's encoding.
  out.append(checksum);
  append_file_figures(out, file);
  out.append(owner_text);
  const std::size_t length = out.size() - start - protocol::kFrameHeaderSize;
  // The length excludes the header, and a payload of exactly max_payload bytes is accepted.
  if (length > requester.max_payload) {
    out.resize(start);
    return std::unexpected(
        ShareResultError(protocol::FrameCodecError::payload_too_large(length, requester.max_payload)));
  }
  // Both header fields are written low byte first: a length of 300 becomes 2C 01, and type 9275
  // becomes 3B 24.
  out[start] = static_cast<char>(length & 0xFF);
  out[start + 1] = static_cast<char>(length >> 8);
  out[start + 2] = static_cast<char>(message_type & 0xFF);
  out[start + 3] = static_cast<char>(message_type >> 8);
  return {};
}

std::expected<std::string, ShareResultError> browse_result_prefix(std::string_view nick, bool utf8) {
  std::string prefix(nick);
  prefix.push_back(' ');
  if (utf8) {
    return prefix;
  }
  auto encoded = encoding::encode_cp932(prefix);
  if (!encoded) {
    return std::unexpected(ShareResultError(encoded.error()));
  }
  return std::move(*encoded);
}

std::expected<void, ShareResultError> append_browse_result_frame(std::string& out, std::string_view prefix,
                                                                 const ShareResultFile& file, bool utf8,
                                                                 std::size_t max_payload) {
  // A search line with the nick in front and nothing after the figures.
  const ShareResultRequester requester{UserLevel::User, utf8, max_payload};
  // The requester's level stays at User without effect, because the called function reads only the
  // encoding and the payload limit.
  return append_share_result_frame(out, wire(MessageType::BrowseResult), prefix, protocol::kUnknownChecksum,
                                   file, "", requester);
}

std::expected<protocol::SharedBytes, ShareResultError>
encode_browse_end(std::string_view nick, std::uint32_t address, bool utf8, std::size_t max_payload) {
  // The address is written as given; no level check happens here, so the caller must already have
  // chosen what the requester may see.
  return frame_share_line(wire(MessageType::BrowseEnd), fmt::format("{} {}", nick, address), utf8,
                          max_payload);
}

std::expected<void, ShareResultError> append_hash_proof_frame(std::string& out, const ShareRoot& root,
                                                              std::size_t max_payload) {
  auto framed = protocol::encode_frame(wire(MessageType::XkpHashLine),
                                       protocol::format_hash_line(root), max_payload);
  if (!framed) {
    return std::unexpected(ShareResultError(framed.error()));
  }
  // The frame is built apart and copied only once it has succeeded, so a failure needs no
  // rollback.
  out.append(framed->view());
  return {};
}

std::string share_root_hex(const ShareRoot& root) {
  return encoding::lower_hex(root);
}

} // namespace kestrum
