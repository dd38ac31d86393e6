#include "shares/search/share_result_lines.hpp"

#include <iterator>

#include <fmt/format.h>


namespace kestrum {
namespace {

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

void append_file_figures(std::string& line, const ShareResultFile& file) {
  fmt::format_to(std::back_inserter(line), " {} {} {} {}", file.size,
                 file.media.bitrate.value_or(0), file.media.frequency.value_or(0),
                 file.media.duration.value_or(0));
}

} // namespace

std::string error_text(const ShareResultError& error) {
  if (const auto* text = std::get_if<encoding::Cp932Error>(&error)) {
    return std::string(encoding::error_text(*text));
  }
  return protocol::error_text(std::get<protocol::FrameCodecError>(error));
}

std::uint32_t shown_share_address(UserLevel level, std::optional<std::uint32_t> ipv4) noexcept {
  return user_level_number(level) >= user_level_number(UserLevel::Moderator) ? ipv4.value_or(0) : 0;
}

std::string share_queue_figure(const std::optional<ShareQueueCounters>& queue) {
  if (!queue) {
    return "n/a";
  }
  // first + second can pass 2^64, so the sum is taken in two parts.
  const std::uint64_t low = queue->first + queue->second;
  const bool carry = low < queue->first;
  if (!carry && low < queue->third) {
    return fmt::format("-{}", queue->third - low);
  }
  if (!carry) {
    return fmt::format("{}", low - queue->third);
  }
  // 2^64 + low - third: below 2^65, written through unsigned 128-bit arithmetic.
  __extension__ using Wide = unsigned __int128;
  Wide value = (Wide{1} << 64) + low - queue->third;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::expected<protocol::SharedBytes, ShareResultError>
encode_share_result(std::uint16_t message_type, std::string_view prefix, std::string_view checksum,
                    const ShareResultFile& file, const ShareResultOwner& owner,
                    const ShareResultRequester& requester) {
  std::string line;
  line.reserve(prefix.size() + file.file_name.size() + owner.nick.size() + 96);
  line.append(prefix);
  line.push_back('"');
  line.append(file.file_name);
  line.push_back('"');
  line.push_back(' ');
  line.append(checksum);
  append_file_figures(line, file);
  fmt::format_to(std::back_inserter(line), " {} {} {}", owner.nick,
                 shown_share_address(requester.level, owner.ipv4), owner.link_speed);
  if (requester.with_queue) {
    line.push_back(' ');
    line.append(share_queue_figure(owner.queue));
  }
  if (requester.with_software) {
    line.push_back(' ');
    if (owner.software.empty() || owner.software.find(' ') != std::string_view::npos) {
      line.push_back('"');
      line.append(owner.software);
      line.push_back('"');
    } else {
      line.append(owner.software);
    }
  }
  return frame_share_line(message_type, line, requester.utf8, requester.max_payload);
}

std::expected<protocol::SharedBytes, ShareResultError>
encode_browse_result(std::string_view nick, const ShareResultFile& file, bool utf8,
                     std::size_t max_payload) {
  std::string line;
  line.reserve(nick.size() + file.file_name.size() + 80);
  line.append(nick);
  line.append(" \"");
  line.append(file.file_name);
  line.append("\" ");
  line.append(kZeroShareChecksum);
  append_file_figures(line, file);
  return frame_share_line(kBrowseResultMessage, line, utf8, max_payload);
}

std::expected<protocol::SharedBytes, ShareResultError>
encode_browse_end(std::string_view nick, std::uint32_t address, bool utf8, std::size_t max_payload) {
  return frame_share_line(kBrowseEndMessage, fmt::format("{} {}", nick, address), utf8, max_payload);
}

std::string share_root_hex(const ShareRoot& root) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(root.size() * 2);
  for (const std::uint8_t byte : root) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

} // namespace kestrum
