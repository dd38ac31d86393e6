/*
 * Turns the payloads of the unit, fragment and catalog requests into typed values, or into none
 * when a form is not met. Five of the readers split the whole payload at spaces; the catalog chunk
 * splits off a four-field head, because its data may itself contain spaces. Checks of field count
 * come before indexing, and range checks before values are narrowed or stored.
 */
#include "vwb/requests/unit_fields.hpp"

#include <cstdint>

#include "vwb/requests/request_fields.hpp"

namespace kestrum {

std::optional<UnitListingFields> parse_unit_listing_fields(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() < 2) {
    return std::nullopt;
  }
  UnitListingFields parsed;
  // The first word picks the form. In the keys form one malformed key refuses the whole list
  // instead of being skipped.
  if ((*fields)[0] == "keys") {
    parsed.keys.reserve(fields->size() - 1);
    for (std::size_t i = 1; i < fields->size(); ++i) {
      const auto key = parse_key_hex<16>((*fields)[i]);
      if (!key) {
        return std::nullopt;
      }
      parsed.keys.push_back(*key);
    }
    return parsed;
  }
  if ((*fields)[0] != "page" || fields->size() != 3) {
    return std::nullopt;
  }
  parsed.page = true;
  if ((*fields)[1] != "-") {
    // "-" has been handled above, so an empty result here means a malformed cursor. It must be
    // refused, or the request would read as one without a cursor.
    parsed.after = parse_key_hex<16>((*fields)[1]);
    if (!parsed.after) {
      return std::nullopt;
    }
  }
  const auto limit = parse_request_count((*fields)[2]);
  if (!limit || *limit == 0) {
    return std::nullopt;
  }
  parsed.limit = *limit;
  return parsed;
}

// Does not compare the two counts: 0, or a required count above the total, passes through here.
std::optional<RequiredCountFields> parse_required_count_fields(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 3) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto required = parse_request_count((*fields)[1]);
  const auto total = parse_request_count((*fields)[2]);
  if (!key || !required || !total) {
    return std::nullopt;
  }
  return RequiredCountFields{*key, *required, *total};
}

std::optional<BackupKey16> parse_forget_unit_fields(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 1) {
    return std::nullopt;
  }
  return parse_key_hex<16>((*fields)[0]);
}

std::optional<ForgetFragmentFields> parse_forget_fragment_fields(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 2) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto index = parse_request_count((*fields)[1]);
  // Must stand before the cast to eight bits, where 256 would turn into index 0.
  if (!key || !index || *index > 254) {
    return std::nullopt;
  }
  return ForgetFragmentFields{*key, static_cast<std::uint8_t>(*index)};
}

std::optional<FragmentReportFields> parse_fragment_report(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields) {
    return std::nullopt;
  }
  FragmentReportFields parsed;
  std::size_t next = 0;
  // The optional marker moves the later fields by one. For "ledger 0 2 <root>" next is 1, so part
  // is field 1, parts is field 2 and the roots start at field 3.
  if (!fields->empty() && (*fields)[0] == "ledger") {
    parsed.ledger = true;
    next = 1;
  }
  if (fields->size() < next + 2) {
    return std::nullopt;
  }
  const auto part = parse_request_count((*fields)[next]);
  const auto parts = parse_request_count((*fields)[next + 1]);
  // Refuses parts = 0 too, since no part is below 0. "0 1" without roots is a valid, empty report.
  if (!part || !parts || *part >= *parts) {
    return std::nullopt;
  }
  parsed.part = *part;
  parsed.parts = *parts;
  parsed.roots.reserve(fields->size() - next - 2);
  for (std::size_t i = next + 2; i < fields->size(); ++i) {
    const auto root = parse_key_hex<32>((*fields)[i]);
    if (!root) {
      return std::nullopt;
    }
    parsed.roots.push_back(*root);
  }
  return parsed;
}

std::optional<CatalogChunkFields> parse_catalog_chunk(std::string_view payload) {
  const auto fields = split_head_fields(payload, 4);
  if (!fields) {
    return std::nullopt;
  }
  const auto pc_id = parse_key_hex<16>(fields->head[0]);
  const auto revision = parse_request_count(fields->head[1]);
  const auto sequence = parse_request_count(fields->head[2]);
  const auto chunks = parse_request_count(fields->head[3]);
  if (!pc_id || !revision || *revision == 0 ||
      *revision > static_cast<std::uint64_t>(INT64_MAX) || !sequence || !chunks ||
      *sequence >= *chunks) {
    return std::nullopt;
  }
  // The data is a view into the payload, so the payload's bytes must outlive the result.
  return CatalogChunkFields{*pc_id, *revision, *sequence, *chunks, fields->rest};
}

} // namespace kestrum
