#pragma once

// The list cursor store of the management lists: the contexts that the "next page"
// cursors of the five list routes name, kept in memory only.
//
// A cursor is "v2|", a random version-4 UUID in lower-case hyphenated form (the
// payload), ".", and the 64 lower-case hexadecimal digits of SHA-256 over the 16-byte
// signing key followed by the payload: 104 characters. The signature is compared in
// constant time, so a client cannot learn a valid one by timing, and a changed or
// upper-case digit is simply unknown.
//
// A context lives 900 seconds after its issue (on the store's monotonic clock) or until
// 4096 newer cursors were issued, whichever comes first; after that its id answers
// "expired" while it is among the last 4096 dropped ids, and "invalid" afterwards.
// Eviction runs only inside issue and resolve, under the store's one mutex, which is
// held for nothing else. Nothing is written to storage: after a restart every cursor is
// invalid. Resolving does not consume a context: the same cursor gives the same page
// again while its data is unchanged.
//
// Thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/uuid.hpp"

namespace kestrum {

// The list error codes, numbered as they travel between validation and the handler;
// the client sees the word (list_error_word).
enum class ListError : std::uint8_t {
  InvalidSort = 0,
  InvalidLimit = 1,
  InvalidFilter = 2,
  FilterNotSupported = 3,
  InvalidCursor = 4,
  ExpiredCursor = 5,
  CrossRouteCursor = 6,
  CursorContextMismatch = 7,
  ManagementUnavailable = 8,
};

// "invalid_sort", "invalid_limit", ..., "management_unavailable".
[[nodiscard]] std::string_view list_error_word(ListError error) noexcept;

enum class SortDirection : std::uint8_t { Ascending, Descending };

struct ListSort {
  std::string key;
  SortDirection direction = SortDirection::Ascending;

  friend bool operator==(const ListSort&, const ListSort&) = default;
};

// What one cursor names: where the next page of which list and query begins.
struct ListCursorContext {
  std::string dataset_token; // the data's state when the page was computed
  std::string next_position; // read only by the list's backend operation
  std::optional<std::string> filter;
  std::optional<ListSort> sort;
  std::string list_name;
  bool local = true;
  bool remote = true;
  std::uint16_t limit = 200;

  friend bool operator==(const ListCursorContext&, const ListCursorContext&) = default;
};

using CursorSigningKey = std::array<std::uint8_t, 16>;

// The 64 lower-case hexadecimal digits of SHA-256(key || payload).
[[nodiscard]] std::string sign_list_cursor(const CursorSigningKey& key, std::string_view payload);

// 16 bytes from the system random source; none when it fails.
[[nodiscard]] std::optional<CursorSigningKey> draw_cursor_signing_key();

class ListCursorStore {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Draws a random id for a new cursor; none when the random source fails.
  using IdSource = std::function<std::optional<Uuid>()>;

  static constexpr std::chrono::seconds kLifetime{900};
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kRememberedExpired = 4096;

  explicit ListCursorStore(Clock clock = std::chrono::steady_clock::now, IdSource ids = {});

  // Registers `context` and returns the cursor naming it; ManagementUnavailable when no
  // random id can be drawn.
  [[nodiscard]] std::expected<std::string, ListError> issue(const CursorSigningKey& key,
                                                            ListCursorContext context);
  // The context `cursor` names: InvalidCursor for a text that is not a cursor signed
  // with `key` or names no context this store knows, ExpiredCursor for one dropped by
  // age or capacity. The context stays in the store.
  [[nodiscard]] std::expected<ListCursorContext, ListError> resolve(const CursorSigningKey& key,
                                                                    std::string_view cursor);

  // Live contexts; for tests.
  [[nodiscard]] std::size_t size() const;

private:
  struct IdHash {
    std::uint64_t seed = 0;
    [[nodiscard]] std::size_t operator()(const Uuid& id) const noexcept;
  };
  struct Entry {
    ListCursorContext context;
    std::chrono::steady_clock::time_point issued;
  };

  void evict_expired_locked(std::chrono::steady_clock::time_point now);
  void remember_expired_locked(const Uuid& id);

  Clock clock_;
  IdSource ids_;
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, Entry, IdHash> contexts_;
  std::deque<Uuid> issue_order_;
  std::unordered_set<Uuid, IdHash> expired_;
  std::deque<Uuid> expired_order_;
};

} // namespace kestrum
