/*
 * Keeps an ordered list of distinct text fragments in memory and in a table, and splits shared
 * files by whether their base name contains one. An edit checks its input, takes the mutex, builds
 * the complete next list as a separate vector and hands it to save_locked, which writes the table
 * before it installs the vector and raises the revision. Checks take the same mutex, so they see a
 * whole list. The editing methods are const because they change the State behind the shared
 * pointer, not the object itself.
 */
#include "shares/blocklist/filename_block_list.hpp"

#include <algorithm>
#include <limits>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "protocol/shares/share_text.hpp"

namespace kestrum {
namespace {

using Kind = FilenameBlockListError::Kind;

// load reads these columns by position, 0 and 1. The ordering brings back the sequence in which
// the rules were saved and decides which of two equal rows is kept.
constexpr std::string_view kSelectRules =
    "SELECT sort_order, rule_text FROM filename_block_rules ORDER BY sort_order";
constexpr std::string_view kDeleteRules = "DELETE FROM filename_block_rules";
constexpr std::string_view kInsertRule =
    "INSERT INTO filename_block_rules (sort_order, rule_text) VALUES (?1, ?2)";

// Returning std::unexpected lets one helper serve functions with different value types, since it
// converts to any std::expected with this error type.
std::unexpected<FilenameBlockListError> block_list_failure(Kind kind, std::string detail = {}) {
  return std::unexpected(FilenameBlockListError{kind, std::move(detail)});
}

std::unexpected<FilenameBlockListError> sqlite_failure(const SqliteError& error) {
  return block_list_failure(Kind::Sqlite, error_text(error));
}

// The trimmed rule, or why `text` cannot be one.
std::expected<std::string, FilenameBlockListError> checked_rule(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return block_list_failure(Kind::InvalidRule);
  }
  // Characters are counted, not bytes: "é" takes two bytes in UTF-8 but is one character and is
  // refused, while "ab" passes.
  if (utf8_char_count(trimmed) < 2) {
    return block_list_failure(Kind::RuleTooShort);
  }
  return std::string(trimmed);
}

// Stops at the maximum because wrapping to 0 would bring old revision numbers back, and an
// outdated expected_revision could then match.
std::uint64_t next_revision(std::uint64_t revision) noexcept {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

// Where the base name of `file_name` starts (see the header).
std::size_t base_name_start(std::string_view file_name) {
  std::size_t start = 0;
  // Zero stands for "no character yet", so a backslash at the very start separates.
  unsigned previous_width = 0;
  for (std::size_t pos = 0; pos < file_name.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(file_name, pos);
    pos += step.length;
    // For "a\b" the width before the backslash is 1, so the base name is "b". For "表\b" it is 2,
    // so the whole text remains the base name. In "表\\b" the first backslash is skipped but has
    // width 1 itself, so the second one separates. A name ending in "/" yields a start equal to
    // its size, which is an empty base name.
    if (step.code_point == U'/' || (step.code_point == U'\\' && previous_width != 2)) {
      start = pos;
    }
    previous_width = protocol::cp932_char_width(step.code_point);
  }
  return start;
}

} // namespace

std::string error_text(const FilenameBlockListError& error) {
  switch (error.kind) {
  case Kind::InvalidRule:
    return "filename block rule is invalid";
  case Kind::RuleTooShort:
    return "filename block rule is a single character";
  case Kind::RevisionConflict:
    return "filename block list revision changed";
  case Kind::Storage:
  case Kind::Sqlite:
    return "filename block list storage failed: " + error.detail;
  case Kind::Lock:
    return "filename block list lock is unavailable";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new kind is left out.
  return "filename block rule is invalid";
}

std::string error_debug(const FilenameBlockListError& error) {
  switch (error.kind) {
  case Kind::InvalidRule:
    return "InvalidRule";
  case Kind::RuleTooShort:
    return "RuleTooShort";
  case Kind::RevisionConflict:
    return "RevisionConflict";
  case Kind::Storage:
    return "Storage";
  case Kind::Sqlite:
    return "Sqlite";
  case Kind::Lock:
    return "Lock";
  }
  return "InvalidRule";
}

std::expected<void, FilenameBlockListError>
persist_filename_block_rules(const Database& database, const std::vector<std::string>& rules) {
  auto connection = database.open_connection();
  if (!connection) {
    return block_list_failure(Kind::Storage, error_text(connection.error()));
  }
  // The transaction rolls back when it ends without its commit.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return sqlite_failure(transaction.error());
  }
  // Deleting everything first means additions, removals and new orders all take the same path, at
  // the price of writing every rule on each edit.
  if (auto deleted = connection->exec(kDeleteRules); !deleted) {
    return sqlite_failure(deleted.error());
  }
  auto insert = connection->prepare(kInsertRule);
  if (!insert) {
    return sqlite_failure(insert.error());
  }
  std::int64_t order = 0;
  for (const std::string& rule : rules) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before bind_all.
    insert->reset();
    if (auto bound = insert->bind_all(order++, rule); !bound) {
      return sqlite_failure(bound.error());
    }
    if (auto ran = insert->run(); !ran) {
      return sqlite_failure(ran.error());
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return sqlite_failure(committed.error());
  }
  return {};
}

// No lock is needed here, as no other object can hold the new State yet. Nothing is written to the
// database either.
FilenameBlockList::FilenameBlockList(Database database, std::vector<std::string> rules)
    : database_(std::move(database)), state_(std::make_shared<State>()) {
  state_->rules = std::move(rules);
}

std::expected<FilenameBlockList, FilenameBlockListError>
FilenameBlockList::load(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return block_list_failure(Kind::Storage, error_text(connection.error()));
  }
  auto statement = connection->prepare(kSelectRules);
  if (!statement) {
    return sqlite_failure(statement.error());
  }
  std::vector<std::string> rules;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      return sqlite_failure(stepped.error());
    }
    if (!*stepped) {
      break;
    }
    auto order = statement->read_int64(0);
    if (!order) {
      return sqlite_failure(order.error());
    }
    auto text = statement->read_text(1);
    if (!text) {
      return sqlite_failure(text.error());
    }
    // This is only a view of the row's text, so emplace_back below makes a copy that lasts beyond
    // this row.
    const std::string_view rule = trim_white_space(*text);
    if (rule.empty()) {
      DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED invalid-stored-rule")
          .field("sort_order", *order)
          .emit();
      continue;
    }
    // The comparison comes after trimming, so rows "foo" and " foo " give one rule. The table
    // keeps both until the next save rewrites it.
    if (std::find(rules.begin(), rules.end(), rule) == rules.end()) {
      rules.emplace_back(rule);
    }
  }
  return FilenameBlockList(database, std::move(rules));
}

FilenameBlockList FilenameBlockList::empty(const Database& database) {
  return FilenameBlockList(database, {});
}

std::expected<FilenameBlockListSnapshot, FilenameBlockListError>
FilenameBlockList::snapshot() const {
  // Rules and revision are copied under one lock, so they belong together and the revision can be
  // passed back to replace_rules.
  const std::lock_guard lock(state_->mutex);
  return FilenameBlockListSnapshot{state_->rules, state_->revision};
}

std::expected<void, FilenameBlockListError>
FilenameBlockList::save_locked(std::vector<std::string> rules) const {
  // The rules are passed by reference here, so they are still intact for the move into memory
  // after a successful save.
  if (auto saved = persist_filename_block_rules(database_, rules); !saved) {
    return saved;
  }
  state_->rules = std::move(rules);
  state_->revision = next_revision(state_->revision);
  return {};
}

std::expected<bool, FilenameBlockListError>
FilenameBlockList::edit_from_command(std::string_view text) const {
  auto rule = checked_rule(text);
  if (!rule) {
    return std::unexpected(rule.error());
  }
  // The lookup and the save share one hold of the lock. Released in between, two edits could both
  // miss the same rule and add it twice, or one could overwrite the other's addition.
  const std::lock_guard lock(state_->mutex);
  const std::vector<std::string>& current = state_->rules;
  if (std::find(current.begin(), current.end(), *rule) != current.end()) {
    return false;
  }
  // `current` refers to the live list, which has to stay unchanged until the save succeeds, so the
  // rule is added to a copy.
  std::vector<std::string> next = current;
  next.push_back(std::move(*rule));
  if (auto saved = save_locked(std::move(next)); !saved) {
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<bool, FilenameBlockListError>
FilenameBlockList::remove_from_command(std::string_view text) const {
  const std::string_view rule = trim_white_space(text);
  // Only empty text is refused, because load accepts one-character rules and those must stay
  // removable.
  if (rule.empty()) {
    return block_list_failure(Kind::InvalidRule);
  }
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> next = state_->rules;
  if (std::erase(next, rule) == 0) {
    return false;
  }
  if (auto saved = save_locked(std::move(next)); !saved) {
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<void, FilenameBlockListError> FilenameBlockList::clear() const {
  const std::lock_guard lock(state_->mutex);
  // Success on this path leaves the revision where it was.
  if (state_->rules.empty()) {
    return {};
  }
  return save_locked({});
}

std::expected<FilenameBlockListSnapshot, FilenameBlockListError>
FilenameBlockList::replace_rules(std::uint64_t expected_revision,
                                 const std::vector<std::string>& texts) const {
  // Checking before the lock keeps other callers from waiting, and one bad text refuses the whole
  // call. " foo ", "foo", "bar" become "foo", "bar", each at its first position.
  std::vector<std::string> next;
  for (const std::string& text : texts) {
    auto rule = checked_rule(text);
    if (!rule) {
      return std::unexpected(rule.error());
    }
    if (std::find(next.begin(), next.end(), *rule) == next.end()) {
      next.push_back(std::move(*rule));
    }
  }
  const std::lock_guard lock(state_->mutex);
  // Compared under the same lock as the save, so no edit can slip in between. If two callers both
  // pass revision 4, the first saves and moves it to 5, and the second gets the conflict.
  // Replacing the list with an equal one also saves and raises the revision.
  if (expected_revision != state_->revision) {
    return block_list_failure(Kind::RevisionConflict);
  }
  if (auto saved = save_locked(std::move(next)); !saved) {
    return std::unexpected(saved.error());
  }
  return FilenameBlockListSnapshot{state_->rules, state_->revision};
}

// The caller holds the mutex. With the rule "tmp", "a/x.tmp" matches but "tmp/x.bin" does not,
// because directories are cut off first.
bool FilenameBlockList::matches_locked(std::string_view file_name) const {
  const std::string_view base = file_name.substr(base_name_start(file_name));
  return std::any_of(state_->rules.begin(), state_->rules.end(), [&](const std::string& rule) {
    return base.find(rule) != std::string_view::npos;
  });
}

FilenameBlockPartition
FilenameBlockList::partition(std::vector<protocol::ShareEntry> entries) const {
  FilenameBlockPartition split;
  // Tested before locking, so a disabled list does not wait for a save in progress. Switching it
  // during the call does not affect this batch.
  if (!enabled()) {
    split.allowed = std::move(entries);
    return split;
  }
  // One lock covers the whole batch, so every entry is judged by the same rules.
  const std::lock_guard lock(state_->mutex);
  for (protocol::ShareEntry& entry : entries) {
    (matches_locked(entry.path) ? split.blocked : split.allowed).push_back(std::move(entry));
  }
  return split;
}

} // namespace kestrum
