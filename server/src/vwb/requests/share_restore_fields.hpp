#pragma once

// The readers of the shared-object and restore requests (grammar as in
// request_fields.hpp):
//   9334 = key16 SP key32 SP count               the size at least 1
//   9360 = key16 SP count                        the limit at least 1
//   9363 = key16 SP count *( SP key16 SP count ) exactly count pairs, count below 2^63
// Each answers the fields or none; pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

struct RegisterRootsFields {
  BackupKey16 object_key{};
  BackupKey32 share_hash{};
  std::uint64_t size = 0;
};
[[nodiscard]] std::optional<RegisterRootsFields> parse_register_roots(std::string_view payload);

struct ProvideFields {
  BackupKey16 object_key{};
  std::uint64_t limit = 0;
};
[[nodiscard]] std::optional<ProvideFields> parse_provide(std::string_view payload);

struct ReceiptReport {
  BackupKey16 ticket{};
  std::uint64_t bytes = 0;
};
struct ReceiptFields {
  BackupKey16 object_key{};
  std::vector<ReceiptReport> reports;
};
[[nodiscard]] std::optional<ReceiptFields> parse_receipt(std::string_view payload);

} // namespace kestrum
