#include "vwb/records/backup_key_columns.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// A row of one column of each test value, read through a real statement.
class KeyColumnRow {
public:
  explicit KeyColumnRow(const std::string& select) {
    connection_.emplace(Connection::open(dir_.file("keys.sqlite"), 0x06).value());
    statement_.emplace(connection_->prepare("SELECT " + select).value());
    EXPECT_TRUE(statement_->step_row().has_value());
  }
  Statement& statement() { return *statement_; }

private:
  testing::ScratchDir dir_;
  std::optional<Connection> connection_;
  std::optional<Statement> statement_;
};

SqliteError wrong_length(int column) {
  SqliteError error = SqliteError::of_kind(SqliteError::Kind::WrongColumnType);
  error.column = column;
  error.read_as = SqliteError::StorageClass::Blob;
  error.actual = SqliteError::StorageClass::Blob;
  return error;
}

TEST(BackupKeyColumns, OnlyExactLengthsMakeKeys) {
  KeyColumnRow row("zeroblob(15), zeroblob(16), zeroblob(17), x'', NULL, randomblob(32), "
                   "zeroblob(31), 'text'");
  Statement& s = row.statement();
  EXPECT_EQ(read_key16_column(0, s.read_blob_view(0)).error(), wrong_length(0));
  EXPECT_EQ(read_key16_column(1, s.read_blob_view(1)).value(), BackupKey16{});
  EXPECT_EQ(read_key16_column(2, s.read_blob_view(2)).error(), wrong_length(2));
  EXPECT_EQ(read_key16_column(3, s.read_blob_view(3)).error(), wrong_length(3));
  EXPECT_EQ(error_text(wrong_length(3)), "column 3 holds BLOB, read as BLOB");

  const std::string random(s.read_blob_view(5).value());
  const BackupKey32 key = read_key32_column(5, s.read_blob_view(5)).value();
  EXPECT_EQ(std::string(key.begin(), key.end()), random);
  EXPECT_EQ(read_key32_column(6, s.read_blob_view(6)).error(), wrong_length(6));

  // Errors of the read itself pass through.
  EXPECT_EQ(read_key32_column(4, s.read_blob_view(4)).error(), s.read_blob_view(4).error());
  EXPECT_EQ(read_key16_column(7, s.read_blob_view(7)).error(), s.read_blob_view(7).error());

  EXPECT_EQ(read_optional_key32_column(4, s.read_optional_blob_view(4)).value(), std::nullopt);
  EXPECT_EQ(read_optional_key32_column(5, s.read_optional_blob_view(5)).value(), key);
  EXPECT_EQ(read_optional_key32_column(3, s.read_optional_blob_view(3)).error(), wrong_length(3));
  EXPECT_EQ(read_optional_key32_column(7, s.read_optional_blob_view(7)).error(),
            s.read_optional_blob_view(7).error());
}

BackupOwnerOrderKeys owner_keys(std::int64_t revision) {
  BackupOwnerOrderKeys record;
  record.sync_revision = revision;
  record.last_seen_at = 100;
  record.created_at = 10;
  return record;
}

struct OwnerOrderCase {
  std::string name;
  BackupOwnerOrderKeys received;
  BackupOwnerOrderKeys stored;
  bool after;
};

template <class Change>
BackupOwnerOrderKeys owner_with(BackupOwnerOrderKeys record, Change change) {
  change(record);
  return record;
}

TEST(BackupKeyColumns, OwnerOrderDecidesAtTheFirstDifferentKey) {
  using Clear = VwbClearRequest;
  const auto seen = [](std::int64_t at) { return [at](auto& r) { r.last_seen_at = at; }; };
  const auto clear = [](std::optional<Clear> c) { return [c](auto& r) { r.clear_request = c; }; };
  const auto id = [](std::optional<std::string> i) {
    return [i](auto& r) { r.credential_id = i; };
  };
  const auto gone = [](std::optional<std::int64_t> t) {
    return [t](auto& r) { r.superseded_at = t; };
  };
  const std::vector<OwnerOrderCase> cases{
      {"equal", owner_keys(1), owner_keys(1), false},
      {"higher revision, older times", owner_with(owner_keys(2), seen(0)),
       owner_with(owner_keys(1), seen(999)), true},
      {"lower revision", owner_keys(1), owner_keys(2), false},
      {"later seen", owner_with(owner_keys(1), seen(101)), owner_keys(1), true},
      {"later created", owner_with(owner_keys(1), [](auto& r) { r.created_at = 11; }),
       owner_keys(1), true},
      {"clear request present", owner_with(owner_keys(1), clear(Clear{0, 0})), owner_keys(1), true},
      {"clear request absent", owner_keys(1), owner_with(owner_keys(1), clear(Clear{0, 0})), false},
      {"clear requested later", owner_with(owner_keys(1), clear(Clear{5, 0})),
       owner_with(owner_keys(1), clear(Clear{4, 9})), true},
      {"clear due later", owner_with(owner_keys(1), clear(Clear{5, 10})),
       owner_with(owner_keys(1), clear(Clear{5, 9})), true},
      {"id present", owner_with(owner_keys(1), id("")), owner_keys(1), true},
      {"id bytes unsigned", owner_with(owner_keys(1), id("\x80")),
       owner_with(owner_keys(1), id("\x7f\xff")), true},
      {"id longer", owner_with(owner_keys(1), id("ab")), owner_with(owner_keys(1), id("a")), true},
      {"id shorter", owner_with(owner_keys(1), id("a")), owner_with(owner_keys(1), id("ab")),
       false},
      {"superseded present", owner_with(owner_keys(1), gone(0)), owner_keys(1), true},
      {"superseded absent", owner_keys(1), owner_with(owner_keys(1), gone(0)), false},
      {"superseded later", owner_with(owner_keys(1), gone(-1)), owner_with(owner_keys(1), gone(-2)),
       true},
      {"identical with every key", owner_with(owner_with(owner_keys(3), id("k")), gone(4)),
       owner_with(owner_with(owner_keys(3), id("k")), gone(4)), false},
  };
  for (const OwnerOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_record_orders_after(c.received, c.stored), c.after);
  }
}

} // namespace
} // namespace kestrum
