/*
 * Turns the text payloads of three requests into typed values. A payload is split into fields,
 * their number is checked, and then the fields are converted; the number comes first because the
 * conversions index the field list directly. One bad field refuses the whole request, so a caller
 * does not get a partly filled struct.
 */
#include "vwb/requests/share_restore_fields.hpp"

#include <limits>

#include "vwb/requests/request_fields.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kMaxReports = std::numeric_limits<std::int64_t>::max();

} // namespace

std::optional<RegisterRootsFields> parse_register_roots(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 3) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto hash = parse_key_hex<32>((*fields)[1]);
  const auto size = parse_request_count((*fields)[2]);
  if (!key || !hash || !size || *size == 0) {
    return std::nullopt;
  }
  return RegisterRootsFields{*key, *hash, *size};
}

std::optional<ProvideFields> parse_provide(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() != 2) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto limit = parse_request_count((*fields)[1]);
  if (!key || !limit || *limit == 0) {
    return std::nullopt;
  }
  return ProvideFields{*key, *limit};
}

std::optional<ReceiptFields> parse_receipt(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() < 2) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto count = parse_request_count((*fields)[1]);
  // Counted without 2 x count, which could wrap.
  const std::size_t pairs = (fields->size() - 2) / 2;
  // The parity test is needed beside the division: 6 fields give (6 - 2) / 2 = 2 pairs, but 7
  // fields give 2 as well, with a ticket left over.
  if (!key || !count || *count > kMaxReports || fields->size() % 2 != 0 || pairs != *count) {
    return std::nullopt;
  }
  ReceiptFields receipt{*key, {}};
  // Sized from the fields really present, not from the number the client claims.
  receipt.reports.reserve(pairs);
  // Report i lies at fields 2 + 2i and 3 + 2i. A byte count of 0 passes, and repeated tickets are
  // kept in payload order.
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto ticket = parse_key_hex<16>((*fields)[2 + 2 * i]);
    const auto bytes = parse_request_count((*fields)[3 + 2 * i]);
    if (!ticket || !bytes) {
      return std::nullopt;
    }
    receipt.reports.push_back({*ticket, *bytes});
  }
  return receipt;
}

} // namespace kestrum
