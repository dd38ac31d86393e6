/*
 * Picks the key, hash and count a server needs out of relayed payloads. The entry points share
 * small helpers that find a field by position and parse it whole, and a missing or malformed key
 * or hash turns into an empty or false answer. Only the byte count may be unreadable without
 * costing the whole result.
 */
#include "vwb/link/relay_payloads.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"

#include <charconv>
#include <system_error>
#include <utility>

namespace kestrum {

using protocol::MessageType;

namespace {

// The n-th field (from 0) of `text` split at single spaces; none past the last.
std::optional<std::string_view> field(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
    if (!parts) {
      return std::nullopt;
    }
    text = parts->rest;
  }
  return encoding::first_word(text);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // 12x; a value past 64 bits comes back as an error.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<BackupKey32> hash_field(std::string_view payload, std::size_t n) {
  const auto text = field(payload, n);
  return text ? parse_key_hex<32>(*text) : std::nullopt;
}

} // namespace

std::optional<VwbRelayedNotice> read_vwb_relayed_notice(const BackupKey16& key, std::uint16_t type,
                                                        std::string_view payload) {
  const auto first = field(payload, 0);
  // An empty optional is unequal to every key, so a first field that does not parse is refused by
  // the same test as a foreign key.
  if (!first || parse_key_hex<16>(*first) != key) {
    return std::nullopt;
  }
  VwbRelayedNotice read;
  if (type == wire(MessageType::BackupPlacementNotice)) {
    const auto hash = hash_field(payload, 3);
    if (!hash) {
      return std::nullopt;
    }
    read.hash = *hash;
    read.size = decimal(*field(payload, 2)); // present: field 3 is
    return read;
  }
  if (type == wire(MessageType::BackupProvideNotice)) {
    const auto hash = hash_field(payload, 2);
    if (!hash) {
      return std::nullopt;
    }
    read.hash = *hash;
    return read;
  }
  return std::nullopt;
}

std::optional<VwbRelayedPlaced> read_vwb_relayed_placed(std::string_view payload) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>(parts->word);
  // The rest is parsed as one piece, so text after the root would reach the parser with it rather
  // than be cut off.
  const auto root = parse_key_hex<32>(parts->rest);
  if (!key || !root) {
    return std::nullopt;
  }
  return VwbRelayedPlaced{*key, *root};
}

bool vwb_storage_data_names(const BackupKey16& key, std::string_view payload) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  return parts && parse_key_hex<16>(parts->word) == key;
}

} // namespace kestrum
