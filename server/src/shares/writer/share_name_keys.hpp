#pragma once

// The filename keys (share_filename_key) of each session's stored rows, kept by the share
// writer for its life so that a session publishing chunk after chunk reads its keys from
// the catalogue once, not once per chunk (share_chunk_publication.hpp).
//
// A session's entry holds every key of its stored rows, and may hold more: keys of rows
// removed since, or of rows a failed round rolled back, which cost only a probe. It stays
// right because the only statement that inserts into shares is a PublishChunk's insert,
// which adds its key, and rows never move to another session_key. A deleted session row
// whose session_key SQLite hands out again leaves an entry that still covers the new
// session's rows (it has none until its chunks insert them). Entries go when the session's
// rows are removed (forget), so only sessions that publish hold one.
//
// Writer thread only.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrum {

// The keys one session's rows may have while a chunk is applied: those kept from earlier
// chunks (ascending) and those the chunk inserts, merged in by settle.
class SessionNameKeys {
public:
  SessionNameKeys() = default;
  explicit SessionNameKeys(std::vector<std::int64_t> stored) : stored_(std::move(stored)) {}

  [[nodiscard]] bool may_hold(std::int64_t key) const;
  // Records the key of a row just inserted.
  void add(std::int64_t key);
  // Moves the keys added since the last settle among the kept ones.
  void settle();

private:
  std::vector<std::int64_t> stored_; // ascending
  // Ascending and apart from stored_: a chunk adds a few hundred keys at most, which a
  // sorted vector holds without a node per key and keeps its room from chunk to chunk.
  std::vector<std::int64_t> added_;
};

class ShareNameKeyCache {
public:
  // The kept keys of the session with `session_key`, or null when none are kept.
  [[nodiscard]] SessionNameKeys* find(std::int64_t session_key);
  // Keeps `keys` for the session, replacing what was kept; answers the kept entry.
  SessionNameKeys& keep(std::int64_t session_key, SessionNameKeys keys);
  void forget(std::int64_t session_key) noexcept { sessions_.erase(session_key); }
  void clear() noexcept { sessions_.clear(); }

private:
  std::unordered_map<std::int64_t, SessionNameKeys> sessions_;
};

} // namespace kestrum
