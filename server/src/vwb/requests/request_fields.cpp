/*
 * Splits space-separated payloads into fields, parses the strict number and key forms, and derives
 * the tag that ties a refusal to its request. Parsers return nothing on malformed input, not a
 * partial result. The split fields are views into the payload, so the payload must outlive them.
 */
#include "vwb/requests/request_fields.hpp"

#include <algorithm>
#include <charconv>

#include "encoding/hex_digits.hpp"
#include "encoding/space_words.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;

// Fields are separated by exactly one space. An empty payload, a leading or trailing space and a
// double space each produce an empty field, which refuses the whole payload.
std::optional<std::vector<std::string_view>> split_request_fields(std::string_view payload) {
  if (!encoding::is_valid_utf8(payload)) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  fields.reserve(static_cast<std::size_t>(std::count(payload.begin(), payload.end(), ' ')) + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t space = payload.find(' ', start);
    const std::string_view field = payload.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (field.empty()) {
      return std::nullopt;
    }
    fields.push_back(field);
    if (space == std::string_view::npos) {
      return fields;
    }
    start = space + 1;
  }
}

// Cuts off the first `n` fields and leaves the remainder unsplit. Each head field must be followed
// by a space, so "7 data" with n = 1 gives head "7" and rest "data", "7 " gives an empty rest, and
// "7" alone is refused.
std::optional<VwbHeadFields> split_head_fields(std::string_view payload, std::size_t n) {
  if (n == 0 || n > 4) {
    return std::nullopt;
  }
  VwbHeadFields out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t space = payload.find(' ', start);
    if (space == std::string_view::npos || space == start) {
      return std::nullopt;
    }
    out.head[i] = payload.substr(start, space - start);
    start = space + 1;
  }
  // Only the head is checked, up to but not including its last space; the rest may hold arbitrary
  // bytes, and a caller that needs text there must check it.
  if (!encoding::is_valid_utf8(payload.substr(0, start - 1))) {
    return std::nullopt;
  }
  out.rest = payload.substr(start);
  return out;
}

// Accepts plain decimal digits only, with no sign or blank. Leading zeros pass, so "007" gives 7;
// 18446744073709551615 is the largest value accepted, and one more is refused as out of range.
std::optional<std::uint64_t> parse_request_count(std::string_view field) noexcept {
  if (field.empty() ||
      !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_key16_field(std::string_view field) noexcept {
  return field.size() == 32 && std::ranges::all_of(field, encoding::is_lower_hex_digit);
}

namespace {

bool tagged_by_first_field(std::uint16_t type) noexcept {
  switch (type) {
  case wire(MessageType::BackupRegisterRoots):
  case wire(MessageType::BackupPlaceRequest):
  case wire(MessageType::BackupAcceptRequest):
  case wire(MessageType::BackupPlaced):
  case wire(MessageType::BackupRequiredCount):
  case wire(MessageType::BackupForgetUnit):
  case wire(MessageType::BackupStorageWrite):
  case wire(MessageType::BackupProvideRequest):
  case wire(MessageType::BackupProvideReceipt):
  case wire(MessageType::BackupStorageRead):
    return true;
  default:
    return false;
  }
}

std::string joined(std::string_view first, std::string_view second) {
  std::string tag;
  tag.reserve(first.size() + 1 + second.size());
  tag.append(first).push_back(' ');
  tag.append(second);
  return tag;
}

} // namespace

// Reads only the words the tag needs, because the payload may be the very one being refused as
// malformed. When those words do not parse, the refusal goes out without a tag.
std::optional<std::string> request_tag(std::uint16_t message_type, std::string_view payload) {
  const std::string_view first = encoding::first_word(payload);
  if (tagged_by_first_field(message_type)) {
    return is_key16_field(first) ? std::optional<std::string>(first) : std::nullopt;
  }
  switch (message_type) {
  case wire(MessageType::BackupForgetFragment): {
    const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
    if (!parts) {
      return std::nullopt;
    }
    const std::string_view second = parts->rest;
    // This request has exactly two fields, so a third word means no tag; the catalog chunk below
    // may carry more after its second field.
    if (second.find(' ') != std::string_view::npos || !is_key16_field(first) ||
        !parse_request_count(second)) {
      return std::nullopt;
    }
    // The count is echoed as the client wrote it, so "007" stays "007".
    return joined(first, second);
  }
  case wire(MessageType::BackupCatalogChunk): {
    const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
    if (!parts) {
      return std::nullopt;
    }
    const std::string_view second = encoding::first_word(parts->rest);
    if (!is_key16_field(first) || !parse_request_count(second)) {
      return std::nullopt;
    }
    return joined(first, second);
  }
  case wire(MessageType::BackupKeyShare): {
    const std::optional<std::uint64_t> count = parse_request_count(first);
    // Here the number is printed anew, so "007" becomes "7" in the tag.
    return count ? std::optional<std::string>(std::to_string(*count)) : std::nullopt;
  }
  default:
    return std::nullopt;
  }
}

std::optional<InventoryFields> parse_inventory_fields(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 2) {
    return std::nullopt;
  }
  const auto pc_id = parse_key_hex<16>((*fields)[0]);
  if (!pc_id) {
    return std::nullopt;
  }
  InventoryFields parsed{*pc_id, std::nullopt};
  // "-" leaves `offered` unset, which stays distinct from an offered count of 0.
  if ((*fields)[1] != "-") {
    parsed.offered = parse_request_count((*fields)[1]);
    if (!parsed.offered) {
      return std::nullopt;
    }
  }
  return parsed;
}

std::optional<KeyShareFields> parse_key_share_fields(std::string_view payload) {
  const auto fields = split_head_fields(payload, 1);
  const auto revision = fields ? parse_request_count(fields->head[0]) : std::nullopt;
  // The revision must lie between 1 and the largest signed 64-bit value, so it can be converted to
  // a signed integer without changing. The tests run in this order because `fields` may be read
  // only once a revision has been parsed from it.
  if (!revision || *revision == 0 || *revision > static_cast<std::uint64_t>(INT64_MAX) ||
      fields->rest.empty()) {
    return std::nullopt;
  }
  return KeyShareFields{*revision, fields->rest};
}

} // namespace kestrum
