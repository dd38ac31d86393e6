/*
 * Turns result rows of ban queries into records, reading columns by position from 0. Each query
 * must therefore select its columns in the order its reader lists them. Failures come back as
 * AccountStoreError values, and read_ban_record adds a range check on top of the plain read.
 */
#include "persistence/access/ban_rows.hpp"

#include <utility>

#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {

std::expected<BanRecord, AccountStoreError> read_unchecked_ban_record(const Statement& row) {
  return read_row<BanRecord, AccountStoreError>(row, [](ColumnReader& r, BanRecord& read) {
    r.columns(0, blob_field(read.id), read.user_mask, read.address_mask, read.admin, read.banned_at,
              read.expires_at, read.last_attempt, read.using_value, read.tries, read.reason);
  });
}

// Zero passes for each time and for the counter; an expiry of 0 means the ban never expires.
bool ban_record_valid(const BanRecord& record) noexcept {
  return record.id.size() == 16 && record.banned_at >= 0 && record.expires_at >= 0 &&
         record.last_attempt >= 0 && record.tries >= 0;
}

std::expected<BanRecord, AccountStoreError> read_ban_record(const Statement& row) {
  auto record = read_unchecked_ban_record(row);
  // A failed read keeps its own error; InvalidSchema from here means that the row was read but
  // holds an unusable value.
  if (record && !ban_record_valid(*record)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  return record;
}

// No range check is made here, so a negative time or counter reaches the caller as stored.
std::expected<BanSyncRow, AccountStoreError> read_ban_sync_row(const Statement& row) {
  return read_row<BanSyncRow, AccountStoreError>(row, [](ColumnReader& r, BanSyncRow& read) {
    r.columns(0, read.username, read.ip_address, read.admin, read.banned_at, read.expires_at,
              read.last_attempt, read.using_value, read.tries, read.reason);
  });
}

std::expected<BanPageRow, AccountStoreError> read_ban_page_row(const Statement& row) {
  return read_row<BanPageRow, AccountStoreError>(row, [](ColumnReader& r, BanPageRow& read) {
    r.columns(0, read.hex_id, blob_field(read.id), read.username, read.ip_address,
              read.banned_at_utc, read.expires_at_utc, read.reason);
  });
}

// Joins the two masks as stored, "alice" and "*" giving "alice!*". Nothing is normalised, so the
// key equals that of make_ban_key only if the masks were normalised when stored.
std::expected<std::string, AccountStoreError> read_ban_key_row(const Statement& row) {
  ColumnReader r(row);
  std::string key = r.text(0);
  key += '!';
  key += r.text(1);
  return r.finish<std::string, AccountStoreError>(std::move(key));
}

std::expected<ClientSoftwareStat, AccountStoreError>
read_client_software_stat(const Statement& row) {
  return read_row<ClientSoftwareStat, AccountStoreError>(
      row, [](ColumnReader& r, ClientSoftwareStat& read) {
        r.columns(0, read.display_name, read.login_count);
      });
}

// Rows with the same pair of masks collapse into one key, so the size of the set can be below the
// number of rows.
std::expected<std::set<std::string>, AccountStoreError> collect_ban_keys(Statement& statement) {
  return collect_row_set(statement, read_ban_key_row);
}

} // namespace kestrum
