#pragma once

// The published session directory: a key-ordered copy of one record per committed
// terminal, which listings and the administration pages read without holding the
// session registry's lock.
//
// A directory is an immutable value. The registry replaces its directory as a whole by
// applying pending events to it (`with_events`), which returns a new directory and
// leaves the old one untouched, so a reader that took a copy keeps a consistent view for
// as long as it holds it. Copying a directory is one reference-count increment. Rows sit
// in small blocks, and blocks in groups: applying events copies the short list of groups,
// the groups they touch and the blocks they touch, and shares the rest with the old
// directory, so publishing one change costs a few dozen reference counts however many
// terminals are online (one flat list of blocks cost one per block, a few hundred at ten
// thousand terminals, on every login and logout). Rows are shared too: a copied block
// holds the same rows as the block it came from, and only the rows an event writes are
// made anew.
//
// Keys are sorted-session keys (username key, one NUL byte, SessionId text), compared as
// byte strings. Thread-safe: a directory is never changed after it is built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/network_address.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// What the directory shows of one committed terminal.
struct PublishedSessionRecord {
  std::uint64_t level = 0;
  std::string session_id_text; // 36 characters
  std::string name;
  std::string client;
  std::uint64_t shared_files = 0;
  std::uint64_t shared_bytes = 0; // 0 as published; listings fill both figures in
  std::optional<Ipv4Octets> ipv4_address;
  IpAddress address;
  bool cloaked = false;
  std::uint8_t link_speed = 0;

  friend bool operator==(const PublishedSessionRecord&, const PublishedSessionRecord&) = default;
};

// The record of a committed entry (the entry must hold a record).
[[nodiscard]] PublishedSessionRecord published_record_of(const SessionEntry& entry);

// A change waiting to be published: a row removal (no record) or a row upsert.
struct PendingEvent {
  std::string key;
  std::optional<PublishedSessionRecord> upsert;
};

class PublishedSessionDirectory {
public:
  using Row = std::pair<std::string, PublishedSessionRecord>;

  class const_iterator;

  // An empty directory.
  PublishedSessionDirectory();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  // A new directory: this one with `events` applied in order (a removal of an absent
  // key does nothing; an upsert inserts or replaces).
  [[nodiscard]] PublishedSessionDirectory with_events(std::span<const PendingEvent> events) const;

  // The record under `key`, or null. Valid while this directory (or a copy) lives.
  [[nodiscard]] const PublishedSessionRecord* find(std::string_view key) const noexcept;

  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  // The first row whose key is greater than `key`.
  [[nodiscard]] const_iterator upper_bound(std::string_view key) const noexcept;

private:
  using SharedRow = std::shared_ptr<const Row>;
  struct Block {
    std::vector<SharedRow> rows; // sorted, never empty inside a directory
  };
  using Blocks = std::vector<std::shared_ptr<const Block>>;
  struct Group {
    Blocks blocks; // in key order, never empty inside a directory
  };
  using Groups = std::vector<std::shared_ptr<const Group>>;
  struct Body {
    Groups groups;
    std::size_t size = 0;
  };
  class Editor;

  explicit PublishedSessionDirectory(std::shared_ptr<const Body> body) : body_(std::move(body)) {}

  std::shared_ptr<const Body> body_;
};

// Forward iteration over the rows in key order.
class PublishedSessionDirectory::const_iterator {
public:
  using value_type = Row;
  using difference_type = std::ptrdiff_t;
  using reference = const Row&;
  using pointer = const Row*;

  const_iterator() = default;

  reference operator*() const noexcept { return *block().rows[row_]; }
  pointer operator->() const noexcept { return &**this; }
  const_iterator& operator++() noexcept {
    if (++row_ == block().rows.size()) {
      row_ = 0;
      if (++block_ == (*groups_)[group_]->blocks.size()) {
        block_ = 0;
        ++group_;
      }
    }
    return *this;
  }
  const_iterator operator++(int) noexcept {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
    return a.group_ == b.group_ && a.block_ == b.block_ && a.row_ == b.row_;
  }

private:
  friend class PublishedSessionDirectory;
  const_iterator(const Groups* groups, std::size_t group, std::size_t block,
                 std::size_t row) noexcept
      : groups_(groups), group_(group), block_(block), row_(row) {}
  [[nodiscard]] const Block& block() const noexcept {
    return *(*groups_)[group_]->blocks[block_];
  }
  // The end is (number of groups, 0, 0).
  const Groups* groups_ = nullptr;
  std::size_t group_ = 0;
  std::size_t block_ = 0;
  std::size_t row_ = 0;
};

} // namespace kestrum
