#pragma once

// The client payloads that travel inside device relay messages, as the receiving server
// reads them before handing them on unchanged:
//   relayed 9342 = key-hex SP field SP byte-count SP fragment-hash-hex [SP ...]
//   relayed 9362 = key-hex SP field SP content-hash-hex [SP ...]
//   9344 answer  = placement-key-hex SP root-hex
//   9365 answer  = key-hex SP offset SP total SP bytes
// Fields are separated by single spaces; keys and hashes are lower-case hex. A byte count
// that is not a decimal number within 64 bits is no count, not a fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

// What a relayed notice tells: its fragment or content hash, and for a placement notice
// the byte count when it gives one.
struct VwbRelayedNotice {
  BackupKey32 hash{};
  std::optional<std::uint64_t> size;
  friend bool operator==(const VwbRelayedNotice&, const VwbRelayedNotice&) = default;
};

// None when the payload does not begin with `key`, lacks its hash, or `type` is neither
// notice.
[[nodiscard]] std::optional<VwbRelayedNotice>
read_vwb_relayed_notice(const BackupKey16& key, std::uint16_t type, std::string_view payload);

struct VwbRelayedPlaced {
  BackupKey16 key{};
  BackupKey32 root{};
  friend bool operator==(const VwbRelayedPlaced&, const VwbRelayedPlaced&) = default;
};

[[nodiscard]] std::optional<VwbRelayedPlaced> read_vwb_relayed_placed(std::string_view payload);

// Whether a 9365 payload begins with `key` in hex and a space.
[[nodiscard]] bool vwb_storage_data_names(const BackupKey16& key, std::string_view payload);

} // namespace kestrum
