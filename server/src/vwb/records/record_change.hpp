#pragma once

// The replicated row kinds of the backup registry and the references to changed records
// that a write transaction collects for the linked servers.
//
// RecordKind, with its text (the `kind` of a tombstone), table and key column:
//   Owner    "owner"    backup_owners              id
//   Device   "device"   backup_devices             id
//   Object   "object"   backup_objects             id
//   Fragment "fragment" backup_fragments           id
//   Holder   "holder"   backup_share_holders       rowid
//   Decay    "decay"    backup_contribution_decay  id     (no sync_revision: reads as 0)
//
// RecordChange is one of, in this order (the order sorts a commit's list): Ledger,
// Owner, Device, Object, Fragment, Holder (by row id), Tally (owner id, server key),
// Decay (row id), Catalog (owner id, pc_id), KeyShare (owner id), Tombstone (kind,
// record key). Plain values.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

enum class RecordKind : std::uint8_t { Owner, Device, Object, Fragment, Holder, Decay };

[[nodiscard]] std::string_view record_kind_text(RecordKind kind) noexcept;
[[nodiscard]] std::string_view record_kind_table(RecordKind kind) noexcept;
[[nodiscard]] std::string_view record_kind_key_column(RecordKind kind) noexcept;
// Whether the kind's table has a sync_revision column (all but Decay).
[[nodiscard]] constexpr bool record_kind_has_revision(RecordKind kind) noexcept {
  return kind != RecordKind::Decay;
}

// One statement of a single row per kind: `head`, the kind's table, `middle`, then
// "<key column> = ?1", made once at construction. A fixed text per kind keeps each kind
// one entry of the statement cache.
class RecordKindStatements {
public:
  RecordKindStatements(std::string_view head, std::string_view middle);

  [[nodiscard]] std::string_view operator[](RecordKind kind) const noexcept {
    return texts_[static_cast<std::size_t>(kind)];
  }

private:
  std::array<std::string, static_cast<std::size_t>(RecordKind::Decay) + 1> texts_;
};

namespace record_change {
struct Ledger {
  friend auto operator<=>(const Ledger&, const Ledger&) = default;
};
struct Owner {
  std::int64_t id = 0;
  friend auto operator<=>(const Owner&, const Owner&) = default;
};
struct Device {
  std::int64_t id = 0;
  friend auto operator<=>(const Device&, const Device&) = default;
};
struct Object {
  std::int64_t id = 0;
  friend auto operator<=>(const Object&, const Object&) = default;
};
struct Fragment {
  std::int64_t id = 0;
  friend auto operator<=>(const Fragment&, const Fragment&) = default;
};
struct Holder {
  std::int64_t rowid = 0;
  friend auto operator<=>(const Holder&, const Holder&) = default;
};
struct Tally {
  std::int64_t owner_id = 0;
  BackupKey16 server_key{};
  friend auto operator<=>(const Tally&, const Tally&) = default;
};
struct Decay {
  std::int64_t id = 0;
  friend auto operator<=>(const Decay&, const Decay&) = default;
};
struct Catalog {
  std::int64_t owner_id = 0;
  BackupKey16 pc_id{};
  friend auto operator<=>(const Catalog&, const Catalog&) = default;
};
struct KeyShare {
  std::int64_t owner_id = 0;
  friend auto operator<=>(const KeyShare&, const KeyShare&) = default;
};
// Keys compare byte by byte as unsigned values; a prefix sorts first.
struct Tombstone {
  RecordKind kind = RecordKind::Owner;
  std::string record_key;
  friend auto operator<=>(const Tombstone&, const Tombstone&) = default;
};
} // namespace record_change

using RecordChange =
    std::variant<record_change::Ledger, record_change::Owner, record_change::Device,
                 record_change::Object, record_change::Fragment, record_change::Holder,
                 record_change::Tally, record_change::Decay, record_change::Catalog,
                 record_change::KeyShare, record_change::Tombstone>;

// The change reference of a stamped row of kind Owner to Holder.
[[nodiscard]] RecordChange stamped_change(RecordKind kind, std::int64_t id) noexcept;

} // namespace kestrum
