/*
 * Converts rows of the ban and client-software queries into records. Each reader takes its columns
 * by position, so the column order of a query and the indexes here must change together. Values
 * are gathered first and the reader's finish step then yields either the filled record or an
 * error, which is why no single read is checked on its own.
 */
#include "persistence/ban_rows.hpp"

#include <utility>

#include "persistence/account_rows.hpp"
#include "persistence/column_reader.hpp"

namespace kestrum {

// Checks no value ranges, so a caller can still get hold of a row that ban_record_valid would
// reject.
std::expected<BanRecord, AccountStoreError> read_unchecked_ban_record(const Statement& row) {
  ColumnReader r(row);
  BanRecord read;
  read.id = r.blob(0);
  read.user_mask = r.text(1);
  read.address_mask = r.text(2);
  read.admin = r.text(3);
  read.banned_at = r.integer(4);
  read.expires_at = r.integer(5);
  read.last_attempt = r.integer(6);
  read.using_value = r.text(7);
  read.tries = r.integer(8);
  read.reason = r.text(9);
  return r.finish<BanRecord, AccountStoreError>(std::move(read));
}

// Zero is accepted in all four numbers; only negative ones, or an identifier that is not exactly
// 16 bytes long, make the record invalid.
bool ban_record_valid(const BanRecord& record) noexcept {
  return record.id.size() == 16 && record.banned_at >= 0 && record.expires_at >= 0 &&
         record.last_attempt >= 0 && record.tries >= 0;
}

std::expected<BanRecord, AccountStoreError> read_ban_record(const Statement& row) {
  auto record = read_unchecked_ban_record(row);
  // A failed read skips the range check and keeps its own error; InvalidSchema from here means the
  // row was read but holds impossible values.
  if (record && !ban_record_valid(*record)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  return record;
}

std::expected<BanSyncRow, AccountStoreError> read_ban_sync_row(const Statement& row) {
  ColumnReader r(row);
  BanSyncRow read;
  // Columns read as optional keep null distinct from an empty text or a zero; the remaining ones
  // are read as required values.
  read.username = r.optional_text(0);
  read.ip_address = r.optional_text(1);
  read.admin = r.optional_text(2);
  read.banned_at = r.optional_integer(3);
  read.expires_at = r.optional_integer(4);
  read.last_attempt = r.integer(5);
  read.using_value = r.text(6);
  read.tries = r.integer(7);
  read.reason = r.text(8);
  return r.finish<BanSyncRow, AccountStoreError>(std::move(read));
}

std::expected<BanPageRow, AccountStoreError> read_ban_page_row(const Statement& row) {
  ColumnReader r(row);
  BanPageRow read;
  read.hex_id = r.text(0);
  read.id = r.blob(1);
  read.username = r.optional_text(2);
  read.ip_address = r.optional_text(3);
  read.banned_at_utc = r.text(4);
  read.expires_at_utc = r.optional_text(5);
  read.reason = r.text(6);
  return r.finish<BanPageRow, AccountStoreError>(std::move(read));
}

std::expected<std::string, AccountStoreError> read_ban_key_row(const Statement& row) {
  ColumnReader r(row);
  std::string key = r.text(0);
  key += '!';
  key += r.text(1);
  return r.finish<std::string, AccountStoreError>(std::move(key));
}

std::expected<ClientSoftwareStat, AccountStoreError>
read_client_software_stat(const Statement& row) {
  ColumnReader r(row);
  ClientSoftwareStat read;
  read.display_name = r.text(0);
  read.login_count = r.unsigned_integer(1);
  return r.finish<ClientSoftwareStat, AccountStoreError>(std::move(read));
}

std::expected<std::set<std::string>, AccountStoreError> collect_ban_keys(Statement& statement) {
  auto keys = collect_rows(statement, read_ban_key_row);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  // The strings are moved out of the collected rows, which are discarded afterwards. The set sorts
  // the keys and folds equal ones into one entry.
  return std::set<std::string>(std::make_move_iterator(keys->begin()),
                               std::make_move_iterator(keys->end()));
}

} // namespace kestrum
