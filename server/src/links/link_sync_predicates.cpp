#include "links/link_sync_predicates.hpp"

namespace kestrum {

bool is_first_known_match(std::span<const SyncNamedItem> references, std::set<std::string>& kept,
                          const SyncNamedItem& item) {
  const std::string folded = encoding::unicode_lowercase(item.name);
  for (const SyncNamedItem& reference : references) {
    if (reference.first_id != item.first_id || reference.second_id != item.second_id) {
      continue;
    }
    if (encoding::unicode_lowercase(reference.name) == folded) {
      return kept.insert(folded).second;
    }
  }
  return false;
}

bool name_not_listed(std::span<const SyncNamedItem> entries, const SyncNamedItem& item) {
  if (entries.empty()) {
    return true;
  }
  const std::string folded = encoding::unicode_lowercase(item.name);
  for (const SyncNamedItem& entry : entries) {
    if (encoding::unicode_lowercase(entry.name) == folded) {
      return false;
    }
  }
  return true;
}

bool SyncRecord::same_content(const SyncRecord& other) const noexcept {
  return short_number == other.short_number && flags == other.flags && texts == other.texts &&
         id == other.id && number == other.number;
}

bool sync_record_needs_apply(const SyncRecordMap& known, const SyncRecordMap& received,
                             const SyncItem& item) {
  if (const auto* record = std::get_if<SyncRecord>(&item)) {
    const auto known_record = known.find(record->id);
    if (known_record != known.end() && known_record->second.same_content(*record)) {
      return false;
    }
    const auto received_record = received.find(record->id);
    return received_record != received.end() && received_record->second.same_content(*record);
  }
  const std::uint32_t id = std::get<SyncRemoval>(item).id;
  return known.contains(id) && !received.contains(id);
}

} // namespace kestrum
