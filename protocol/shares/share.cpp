#include "protocol/shares/share.hpp"

#include <algorithm>
#include <limits>

#include "encoding/ascii_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share_text.hpp"

namespace kestrum::protocol {
namespace {

constexpr std::uint64_t max_size =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t max_mp3_number = 2147483647;

bool contains_ignoring_ascii_case(std::string_view haystack,
                                  std::string_view lower_needle) noexcept {
  return !std::ranges::search(haystack, lower_needle, {}, encoding::ascii_lower).empty();
}

std::expected<std::uint32_t, ShareDecodeError> parse_mp3_number(std::string_view token) noexcept {
  const auto value = parse_decimal_u64(token);
  if (!value || *value > max_mp3_number)
    return std::unexpected(ShareDecodeError::InvalidNumber);
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::int64_t, ShareDecodeError> parse_size(std::string_view token) noexcept {
  const auto value = parse_decimal_u64(token);
  if (!value || *value > max_size)
    return std::unexpected(ShareDecodeError::InvalidNumber);
  return static_cast<std::int64_t>(*value);
}

// Substring tests on the lower-cased content type, strongest word first.
std::expected<MediaType, ShareDecodeError> media_type_of(std::string_view content_type) noexcept {
  static constexpr std::pair<std::string_view, MediaType> words[] = {
      {"cd", MediaType::Cd},     {"app", MediaType::App},     {"image", MediaType::Image},
      {"text", MediaType::Text}, {"video", MediaType::Video}, {"audio", MediaType::Audio},
  };
  for (const auto& [word, media] : words) {
    if (contains_ignoring_ascii_case(content_type, word))
      return media;
  }
  if (contains_ignoring_ascii_case(content_type, "mp3")) {
    return std::unexpected(ShareDecodeError::Mp3MediaType);
  }
  return std::unexpected(ShareDecodeError::UnrecognizedMediaType);
}

using Decoded = std::expected<DecodedShareMessage, ShareDecodeError>;

Decoded plain(ShareMessage message) {
  return DecodedShareMessage{std::move(message), {}};
}

Decoded decode_share(std::string_view payload) {
  auto tokens = prepare_share_text(payload);
  if (!tokens)
    return std::unexpected(tokens.error());
  if (tokens->size() < 6)
    return std::unexpected(ShareDecodeError::Malformed);
  auto entry = parse_share_entry(std::span<const std::string_view, 6>(tokens->data(), 6));
  if (!entry)
    return std::unexpected(entry.error());
  return plain({ShareMessage::Share{std::move(*entry)}});
}

Decoded decode_share_generic(std::string_view payload) {
  auto tokens = prepare_share_text(payload);
  if (!tokens)
    return std::unexpected(tokens.error());
  if (tokens->size() < 4)
    return std::unexpected(ShareDecodeError::Malformed);
  const std::string_view path = (*tokens)[0];
  const std::string_view content_type = (*tokens)[3];
  if (!is_clean_share_text(path))
    return std::unexpected(ShareDecodeError::InvalidText);
  const auto size = parse_size((*tokens)[1]);
  if (!size)
    return std::unexpected(size.error());
  if (!is_clean_share_text(content_type))
    return std::unexpected(ShareDecodeError::InvalidText);
  const auto media = media_type_of(content_type);
  if (!media)
    return std::unexpected(media.error());
  ShareEntry entry;
  entry.path = path;
  entry.size = *size;
  entry.kind = ShareFileKind::Generic;
  entry.media = *media;
  return plain({ShareMessage::ShareGeneric{std::move(entry)}});
}

Decoded decode_share_batch(std::string_view payload) {
  // No whole-payload checks here: a bad group is refused and counted, the rest stays.
  const ShareTokens scanned = tokenize_share_text(payload);
  const auto& tokens = scanned.tokens;
  if (tokens.size() < 7)
    return std::unexpected(ShareDecodeError::Malformed);
  const std::string_view directory = tokens[0];
  if (encoding::has_ascii_control(directory))
    return std::unexpected(ShareDecodeError::Malformed);
  if (!is_clean_share_text(directory))
    return std::unexpected(ShareDecodeError::InvalidText);

  const std::size_t groups = (tokens.size() - 1) / 6; // a partial last group is ignored
  ShareMessage::ShareBatch batch;
  batch.entries.reserve(groups);
  ShareBatchRejections rejections;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const std::string_view, 6> group(tokens.data() + 1 + g * 6, 6);
    if (std::ranges::any_of(group, encoding::has_ascii_control)) {
      ++rejections.malformed;
      continue;
    }
    auto entry = parse_share_entry(group, directory);
    if (entry) {
      batch.entries.push_back(std::move(*entry));
    } else if (entry.error() == ShareDecodeError::InvalidText) {
      ++rejections.invalid_text;
    } else if (entry.error() == ShareDecodeError::InvalidNumber) {
      ++rejections.invalid_number;
    } else {
      ++rejections.malformed;
    }
  }
  if (scanned.malformed)
    ++rejections.malformed;
  return DecodedShareMessage{{std::move(batch)}, rejections};
}

Decoded decode_unshare(std::string_view payload) {
  if (encoding::has_ascii_control(payload))
    return std::unexpected(ShareDecodeError::Malformed);
  if (payload.empty())
    return plain({ShareMessage::UnshareAll{}});
  // Clients quote the path; the closing byte is dropped whatever it is.
  std::string_view path = payload;
  if (path.size() >= 3 && path.front() == '"')
    path = path.substr(1, path.size() - 2);
  if (!is_clean_share_text(path))
    return std::unexpected(ShareDecodeError::InvalidText);
  return plain({ShareMessage::Unshare{std::string(path)}});
}

Decoded decode_search(std::string_view payload) {
  auto clauses = parse_search_query(payload);
  if (!clauses)
    return std::unexpected(clauses.error());
  return plain({ShareMessage::Search{std::move(*clauses)}});
}

Decoded decode_browse(std::string_view payload) {
  auto tokens = prepare_share_text(payload);
  if (!tokens)
    return std::unexpected(tokens.error());
  if (tokens->size() != 1)
    return std::unexpected(ShareDecodeError::Malformed);
  return plain({ShareMessage::Browse{std::string((*tokens)[0])}});
}

} // namespace

ShareTokens tokenize_share_text(std::string_view payload) {
  ShareTokens out;
  const std::size_t n = payload.size();
  std::size_t i = 0;
  while (i < n) {
    if (payload[i] == ' ') {
      ++i;
      continue;
    }
    if (payload[i] == '"') {
      const std::size_t close = payload.find('"', i + 1);
      const bool closed_well = close != std::string_view::npos && close > i + 1 &&
                               (close + 1 == n || payload[close + 1] == ' ');
      if (!closed_well) {
        out.malformed = true;
        return out;
      }
      out.tokens.push_back(payload.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    std::size_t end = payload.find(' ', i);
    if (end == std::string_view::npos)
      end = n;
    const std::string_view token = payload.substr(i, end - i);
    if (token.find('"') != std::string_view::npos) {
      out.malformed = true;
      return out;
    }
    out.tokens.push_back(token);
    i = end;
  }
  return out;
}

std::expected<std::vector<std::string_view>, ShareDecodeError>
prepare_share_text(std::string_view payload) {
  if (encoding::has_ascii_control(payload))
    return std::unexpected(ShareDecodeError::Malformed);
  if (!is_clean_share_text(payload))
    return std::unexpected(ShareDecodeError::InvalidText);
  ShareTokens scanned = tokenize_share_text(payload);
  if (scanned.malformed)
    return std::unexpected(ShareDecodeError::Malformed);
  return std::move(scanned.tokens);
}

std::expected<ShareEntry, ShareDecodeError>
parse_share_entry(std::span<const std::string_view, 6> tokens,
                  std::optional<std::string_view> directory) {
  ShareEntry entry;
  if (directory) {
    entry.path.reserve(directory->size() + tokens[0].size());
    entry.path.append(*directory);
  }
  entry.path.append(tokens[0]);
  // The joined path is what is checked: a directory and a name may each be
  // invalid halves of one character, or valid alone and fine together.
  if (!is_clean_share_text(entry.path))
    return std::unexpected(ShareDecodeError::InvalidText);
  // tokens[1] is the client's checksum, which nothing uses.
  const auto size = parse_size(tokens[2]);
  if (!size)
    return std::unexpected(size.error());
  const auto bitrate = parse_mp3_number(tokens[3]);
  if (!bitrate)
    return std::unexpected(bitrate.error());
  const auto frequency = parse_mp3_number(tokens[4]);
  if (!frequency)
    return std::unexpected(frequency.error());
  const auto duration = parse_mp3_number(tokens[5]);
  if (!duration)
    return std::unexpected(duration.error());
  entry.size = *size;
  entry.kind = ShareFileKind::Mp3;
  entry.bitrate = *bitrate;
  entry.frequency = *frequency;
  entry.duration = *duration;
  return entry;
}

std::expected<std::uint64_t, ShareDecodeError> parse_decimal_u64(std::string_view token) noexcept {
  // The shared reader takes a leading "+"; share numbers never carry a sign.
  const auto value = token.starts_with('+')
                         ? std::nullopt
                         : encoding::parse_unsigned_decimal(
                               token, std::numeric_limits<std::uint64_t>::max());
  if (!value)
    return std::unexpected(ShareDecodeError::InvalidNumber);
  return *value;
}

std::expected<DecodedShareMessage, ShareDecodeError> decode_share_message(const Frame& frame) {
  const std::string_view payload = frame.payload.view();
  switch (frame.message_type) {
  case wire(MessageType::Share):
    return decode_share(payload);
  case wire(MessageType::ShareGeneric):
    return decode_share_generic(payload);
  case wire(MessageType::ShareBatch):
    return decode_share_batch(payload);
  case wire(MessageType::Unshare):
    return decode_unshare(payload);
  case wire(MessageType::UnshareAll):
    return plain({ShareMessage::UnshareAll{}});
  case wire(MessageType::Search):
    return decode_search(payload);
  case wire(MessageType::Browse):
    return decode_browse(payload);
  default:
    return std::unexpected(ShareDecodeError::NotThisType);
  }
}

std::expected<ShareMessage, ShareDecodeError> decode_share_request(const Frame& frame) {
  auto decoded = decode_share_message(frame);
  if (!decoded)
    return std::unexpected(decoded.error());
  return std::move(decoded->message);
}

} // namespace kestrum::protocol
