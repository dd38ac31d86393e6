#pragma once

// FilenameBlockList: the server's list of text fragments (rules) that keep shared files
// out of the counted shares. A file whose base name contains a rule is blocked: the share
// path stores it as not counted, so searches and browses never show it. Operators edit
// the list with privileged messages, linked servers add to it or clear it, and the
// administration replaces it under a revision. The list lives in memory for the checks
// and in the main database table "filename_block_rules", rewritten whole on every change.
//
// Rules: every added or replaced text is trimmed of Unicode white space; an empty result
// is InvalidRule, fewer than two characters RuleTooShort. Rules are distinct and compared
// and matched byte for byte (case-sensitive). The revision is 1 after a load (or when
// built empty) and grows by 1 with every saved change (staying at 2^64 - 1 once there);
// it is not stored, so it starts at 1 on every run.
//
// A change is decided before anything is written (invalid input never reaches the
// database), then the whole list is saved in one transaction
// (persist_filename_block_rules: the table holds the old list or the new one, never a
// mix), and only a saved list replaces the one in memory: a failed save leaves the rules
// and the revision as they were.
//
// Matching: the base name is the text after the last
// separator: "/" always separates; a backslash separates unless the character before it
// is double-width (1 for ASCII and the half-width katakana U+FF61..U+FF9F, 2 for any other
// character), since a backslash after such a character is the second byte of a CP932
// character as some clients send it. A rule matches when the base name contains it.
//
// The enabled switch (on when built; the settings set it from filename_blocklist_enabled)
// turns the checks off: with it off nothing is blocked, while the rules are still kept
// and edited.
//
// Copies share one list. Thread-safe: one mutex orders edits, snapshots and checks; an
// edit holds it across its save, so concurrent edits apply one after the other and a
// check waits for a save in progress. The switch is read without the lock. The saving
// operations and load block (SQLite): asynchronous code runs them on the blocking-work
// pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/database/database.hpp"
#include "protocol/shares/share.hpp"

namespace kestrum {

struct FilenameBlockListError {
  enum class Kind : std::uint8_t {
    InvalidRule,      // "filename block rule is invalid"
    RuleTooShort,     // "filename block rule is a single character"
    RevisionConflict, // "filename block list revision changed"
    Storage,          // "filename block list storage failed: " + `detail` (no connection)
    Sqlite,           // "filename block list storage failed: " + `detail`
    Lock,             // "filename block list lock is unavailable" (kept for callers that
                      // map every kind; a std::mutex is never left unusable)
  };
  Kind kind = Kind::InvalidRule;
  std::string detail; // Storage, Sqlite: the inner failure's text

  friend bool operator==(const FilenameBlockListError&, const FilenameBlockListError&) = default;
};

[[nodiscard]] std::string error_text(const FilenameBlockListError& error);
// The variant's name ("InvalidRule", ...).
[[nodiscard]] std::string error_debug(const FilenameBlockListError& error);

struct FilenameBlockListSnapshot {
  std::vector<std::string> rules;
  std::uint64_t revision = 1;

  friend bool operator==(const FilenameBlockListSnapshot&,
                         const FilenameBlockListSnapshot&) = default;
};

// Published files split by the list, both in input order.
struct FilenameBlockPartition {
  std::vector<protocol::ShareEntry> allowed;
  std::vector<protocol::ShareEntry> blocked;
};

class FilenameBlockList {
public:
  // The stored rules: a row whose text trims to nothing is skipped with the line
  // "KESTRUM_FILENAME_BLOCKLIST_DEGRADED invalid-stored-rule sort_order=<n>", a repeated
  // rule silently; stored one-character rules load. Storage (no connection) or Sqlite
  // (the read failed, or a row is not an integer and a text).
  [[nodiscard]] static std::expected<FilenameBlockList, FilenameBlockListError>
  load(const Database& database);
  // No rules, revision 1, enabled: what the service uses when the load failed.
  [[nodiscard]] static FilenameBlockList empty(const Database& database);

  [[nodiscard]] std::expected<FilenameBlockListSnapshot, FilenameBlockListError> snapshot() const;

  // Adds one rule at the end: true when added, false when it was there already (nothing
  // is saved and the revision stays).
  [[nodiscard]] std::expected<bool, FilenameBlockListError>
  edit_from_command(std::string_view text) const;
  // Removes every rule equal to the trimmed text (no length check): true when one was
  // removed, false (nothing saved) otherwise.
  [[nodiscard]] std::expected<bool, FilenameBlockListError>
  remove_from_command(std::string_view text) const;
  // Removes every rule; an empty list is not saved again.
  [[nodiscard]] std::expected<void, FilenameBlockListError> clear() const;
  // Replaces the rules with `texts` (trimmed, repeats dropped, checked as a whole first)
  // when `expected_revision` is the current revision (else RevisionConflict); answers the
  // new rules and revision.
  [[nodiscard]] std::expected<FilenameBlockListSnapshot, FilenameBlockListError>
  replace_rules(std::uint64_t expected_revision, const std::vector<std::string>& texts) const;

  [[nodiscard]] FilenameBlockPartition partition(std::vector<protocol::ShareEntry> entries) const;

  [[nodiscard]] bool enabled() const noexcept { return state_->enabled.load(); }
  void set_enabled(bool enabled) const noexcept { state_->enabled.store(enabled); }

private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> rules;
    std::uint64_t revision = 1;
    std::atomic<bool> enabled{true};
  };
  FilenameBlockList(Database database, std::vector<std::string> rules);

  // Saves `rules` and installs them with the next revision; the caller holds the lock.
  [[nodiscard]] std::expected<void, FilenameBlockListError>
  save_locked(std::vector<std::string> rules) const;
  [[nodiscard]] bool matches_locked(std::string_view file_name) const;

  Database database_;
  std::shared_ptr<State> state_;
};

// Rewrites the table with `rules` as sort_order 0, 1, 2, ... in one IMMEDIATE
// transaction, rolled back on any failure.
[[nodiscard]] std::expected<void, FilenameBlockListError>
persist_filename_block_rules(const Database& database, const std::vector<std::string>& rules);

} // namespace kestrum
