/*
 * Maps a RecordKind to its tombstone text, table, key column and change reference, and builds one
 * SQL text per kind from these. Nothing here keeps state beyond those texts; a kind added to the
 * enum needs a case in each switch.
 */
#include "vwb/records/record_change.hpp"

namespace kestrum {

// Tombstones are looked up by these words, so changing one would leave the stored ones unfound.
std::string_view record_kind_text(RecordKind kind) noexcept {
  switch (kind) {
  case RecordKind::Owner:
    return "owner";
  case RecordKind::Device:
    return "device";
  case RecordKind::Object:
    return "object";
  case RecordKind::Fragment:
    return "fragment";
  case RecordKind::Holder:
    return "holder";
  case RecordKind::Decay:
    return "decay";
  }
  return "owner";
}

std::string_view record_kind_table(RecordKind kind) noexcept {
  switch (kind) {
  case RecordKind::Owner:
    return "backup_owners";
  case RecordKind::Device:
    return "backup_devices";
  case RecordKind::Object:
    return "backup_objects";
  case RecordKind::Fragment:
    return "backup_fragments";
  case RecordKind::Holder:
    return "backup_share_holders";
  case RecordKind::Decay:
    return "backup_contribution_decay";
  }
  return "backup_owners";
}

std::string_view record_kind_key_column(RecordKind kind) noexcept {
  return kind == RecordKind::Holder ? "rowid" : "id";
}

RecordKindStatements::RecordKindStatements(std::string_view head, std::string_view middle) {
  // The index doubles as the enum value, which holds while RecordKind counts up from 0 and ends
  // with Decay. With "DELETE FROM " and " WHERE ", Holder gives "DELETE FROM backup_share_holders
  // WHERE rowid = ?1".
  for (std::size_t index = 0; index < texts_.size(); ++index) {
    const auto kind = static_cast<RecordKind>(index);
    texts_[index].append(head)
        .append(record_kind_table(kind))
        .append(middle)
        .append(record_kind_key_column(kind))
        .append(" = ?1");
  }
}

RecordChange stamped_change(RecordKind kind, std::int64_t id) noexcept {
  switch (kind) {
  case RecordKind::Owner:
    return record_change::Owner{id};
  case RecordKind::Device:
    return record_change::Device{id};
  case RecordKind::Object:
    return record_change::Object{id};
  case RecordKind::Fragment:
    return record_change::Fragment{id};
  case RecordKind::Holder:
    return record_change::Holder{id};
  case RecordKind::Decay:
    return record_change::Decay{id};
  }
  return record_change::Owner{id};
}

} // namespace kestrum
