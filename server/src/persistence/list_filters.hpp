#pragma once

// Small list steps that login, linked commands, the session driver, the readers of
// stored name lists and the initial link synchronisation share. All are pure, run on
// the caller's thread and keep the caller's order where they keep one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

// ---- entries keyed by three 64-bit parts -----------------------------------------------

using ListedEntryKey = std::array<std::uint64_t, 3>;

// Appends to `target`, in order, every entry of `entries` whose key (`key_of(entry)`,
// a ListedEntryKey) equals none of `excluded` (all three parts equal).
template <class Entry, class KeyOf>
void filter_out_listed_entries(std::vector<Entry>& target, std::span<const Entry> entries,
                               std::span<const ListedEntryKey> excluded, KeyOf key_of) {
  for (const Entry& entry : entries) {
    const ListedEntryKey key = key_of(entry);
    bool listed = false;
    for (const ListedEntryKey& other : excluded) {
      if (other == key) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      target.push_back(entry);
    }
  }
}

// ---- reject lines ----------------------------------------------------------------------

// One handled message as the session driver sees it when building reject replies.
struct RejectCandidate {
  std::uint16_t message_type = 0;
  bool rejected = false;
  std::optional<std::string> reason;
};

// The reject texts of the rejected items, in order: "reject {type}" and, when the item
// has a reason, " \"{reason}\"" (the reason is quoted as it is, never escaped).
[[nodiscard]] std::vector<std::string> collect_reject_lines(std::span<const RejectCandidate> items);

// ---- name keys -------------------------------------------------------------------------

// A set of name keys in byte order; lookups may use string views.
using NameKeySet = std::set<std::string, std::less<>>;

// Whether `name` can have a key: 1 to 32 bytes, none of them NUL, LF or CR.
[[nodiscard]] bool is_keyable_name(std::string_view name) noexcept;
// The key of a name: ASCII letters lower-cased, every other byte unchanged.
[[nodiscard]] std::string name_key(std::string_view name);
// The keys of the keyable names, without repeats.
[[nodiscard]] NameKeySet collect_name_keys(std::span<const std::string> names);

// ---- initial link synchronisation batches ----------------------------------------------

// A secondary item of a synchronisation batch, addressed to the listener whose name key
// equals `name`.
struct SyncBatchItem {
  std::string name;
  std::string text;
};

// The collector of the initial synchronisation towards a newly linked server.
template <class Record>
struct SyncCollector {
  struct Batch {
    std::vector<Record> records;
    std::vector<SyncBatchItem> items;
  };
  struct Listener {
    std::string name;
    std::vector<std::string> received; // texts of the items addressed to this listener
  };

  Batch pending;
  std::vector<Record> accepted;
  std::vector<Listener> listeners;
};

// Ends the pending batch: always takes it out of the collector (leaving it empty); when
// `accept` is set, appends its records to the accepted ones and hands each item's text
// to every listener with a keyable name whose key equals the item's name, in batch
// order; when clear, discards it. Returns the number of accepted records before this
// batch, i.e. the index of the batch's first record.
template <class Record>
std::size_t commit_sync_batch(SyncCollector<Record>& collector, bool accept) {
  auto batch = std::exchange(collector.pending, {});
  const std::size_t first = collector.accepted.size();
  if (!accept) {
    return first;
  }
  for (auto& record : batch.records) {
    collector.accepted.push_back(std::move(record));
  }
  for (auto& listener : collector.listeners) {
    if (!is_keyable_name(listener.name)) {
      continue;
    }
    const std::string key = name_key(listener.name);
    for (const auto& item : batch.items) {
      if (item.name == key) {
        listener.received.push_back(item.text);
      }
    }
  }
  return first;
}

// The initial synchronisation's error identifier for a source that is not available.
[[nodiscard]] constexpr std::string_view initial_sync_source_unavailable() noexcept {
  return "initial-sync-source-unavailable";
}

} // namespace kestrum
