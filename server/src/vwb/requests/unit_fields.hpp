#pragma once

// Readers of the unit requests of owners and holders (the common forms are
// request_fields.hpp's):
//   9332 = "keys" 1*( " " key16 )  /  "page" " " ( "-" / key16 ) " " count   ; count >= 1
//   9346 = key16 " " required " " total                ; counts, checked by the handler
//   9347 = key16
//   9348 = key16 " " index                             ; index 0 to 254
//   9353 = [ "ledger" " " ] part " " parts *( " " key32 ) ; part < parts
//   9370 = key16 " " revision " " sequence " " chunks " " data
//          ; revision 1 to 2^63 - 1, sequence < chunks, data any bytes (may be empty)
// Pure and thread-safe; none for anything that does not show the form.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

struct UnitListingFields {
  bool page = false;
  std::vector<BackupKey16> keys;    // the keys form, in request order, repeats kept
  std::optional<BackupKey16> after; // the page form's cursor; none for "-"
  std::uint64_t limit = 0;          // the page form's limit, at least 1
};
[[nodiscard]] std::optional<UnitListingFields> parse_unit_listing_fields(std::string_view payload);

struct RequiredCountFields {
  BackupKey16 unit_key{};
  std::uint64_t required = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] std::optional<RequiredCountFields>
parse_required_count_fields(std::string_view payload);

[[nodiscard]] std::optional<BackupKey16> parse_forget_unit_fields(std::string_view payload);

struct ForgetFragmentFields {
  BackupKey16 unit_key{};
  std::uint8_t index = 0;
};
[[nodiscard]] std::optional<ForgetFragmentFields>
parse_forget_fragment_fields(std::string_view payload);

struct FragmentReportFields {
  bool ledger = false;
  std::uint64_t part = 0;
  std::uint64_t parts = 0;
  std::vector<BackupKey32> roots;
};
[[nodiscard]] std::optional<FragmentReportFields>
parse_fragment_report(std::string_view payload);

struct CatalogChunkFields {
  BackupKey16 pc_id{};
  std::uint64_t revision = 0;
  std::uint64_t sequence = 0;
  std::uint64_t chunks = 0;
  std::string_view data;
};
[[nodiscard]] std::optional<CatalogChunkFields> parse_catalog_chunk(std::string_view payload);

} // namespace kestrum
