/*
 * Holds the SQL for the linked_servers table, with the functions that bind its parameters and turn
 * result rows into structs. Reads go through a query text and a row reader that must agree on
 * column order, since values are matched by position and not by name. Writes bind their values in
 * the order of the numbered placeholders. Each function works on the connection it is given and
 * begins no transaction, so a caller that needs several of them to act as one must open the
 * transaction itself. Database errors come back as AccountStoreError, apart from a duplicate
 * address on insert, which is an ordinary false.
 */
#include "persistence/links/linked_server_rows.hpp"

#include <utility>

#include <sqlite3.h>

#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

// The column order here is the order read_enabled_row stores them in, so a column added or moved
// must change in both places.
constexpr std::string_view kSelectEnabledLinkedServers =
    "SELECT hostname, port, password_ciphertext, lan_override_ip, compression_mode, "
    "auto_reconnect, reconnect_seconds, redirect_target, remote_password_ciphertext, auth_mode, "
    "tls_fingerprint FROM linked_servers WHERE enabled = 1 ORDER BY hostname COLLATE NOCASE, port";

// Matches the filter anywhere in the host name. instr takes '%' and '_' literally, unlike LIKE,
// and lower folds ASCII letters. The condition is the same as in the page query, so this total and
// the pages describe the same set of rows.
constexpr std::string_view kCountMatchingLinkedServers =
    "SELECT count(*) FROM linked_servers WHERE instr(lower(hostname), lower(?1)) > 0";

// The page query keeps its stored layout: one line per clause.
constexpr std::string_view kSelectLinkedServerPage =
    "SELECT hostname, port, enabled, length(password_ciphertext), lan_override_ip, "
    "compression_mode, auto_reconnect, reconnect_seconds, redirect_target, comment, "
    "length(remote_password_ciphertext), auth_mode, alias, tls_fingerprint\n"
    "             FROM linked_servers\n"
    "             WHERE instr(lower(hostname), lower(?1)) > 0\n"
    "               AND (?2 = '' OR hostname COLLATE NOCASE > ?2 COLLATE NOCASE\n"
    "                    OR (hostname = ?2 COLLATE NOCASE AND port > ?3))\n"
    "             ORDER BY hostname COLLATE NOCASE, port\n"
    "             LIMIT ?4";
// Pins the exact length of the text, line breaks and indentation included, so an accidental
// reformatting stops the build. A deliberate edit has to update the number as well.
static_assert(kSelectLinkedServerPage.size() == 534);

// Port 0 matches every port of the host, and the ordering then picks the lowest: with rows at
// ports 411 and 5000, asking for 0 gives 411, and asking for 5000 gives 5000.
constexpr std::string_view kSelectLinkedServerByAddress =
    "SELECT hostname, port, lan_override_ip, compression_mode, auto_reconnect, "
    "reconnect_seconds, redirect_target, auth_mode FROM linked_servers WHERE hostname = ?1 "
    "COLLATE NOCASE AND (?2 = 0 OR port = ?2) ORDER BY port LIMIT 1";

// Has no conflict clause, so an address that is already stored makes the statement fail, and
// insert_linked_server turns that failure into false. The alias is not among the columns and takes
// its table default.
constexpr std::string_view kInsertLinkedServer =
    "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
    "remote_password_ciphertext, auth_mode, lan_override_ip, compression_mode, auto_reconnect, "
    "reconnect_seconds, redirect_target, comment, network_build, tls_fingerprint) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// Replaces every listed column of an existing row, both ciphertexts included. The fingerprint and
// the alias are not listed, so an existing row keeps its own and a new row gets the table
// defaults. SQLite accepts the ON CONFLICT target only if a unique index or primary key covers
// hostname and port.
constexpr std::string_view kUpsertLinkedServer =
    "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
    "remote_password_ciphertext, auth_mode, lan_override_ip, compression_mode, auto_reconnect, "
    "reconnect_seconds, redirect_target, comment, network_build) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(hostname, port) DO UPDATE SET enabled = "
    "excluded.enabled, password_ciphertext = excluded.password_ciphertext, "
    "remote_password_ciphertext = excluded.remote_password_ciphertext, auth_mode = "
    "excluded.auth_mode, lan_override_ip = excluded.lan_override_ip, compression_mode = "
    "excluded.compression_mode, auto_reconnect = excluded.auto_reconnect, reconnect_seconds = "
    "excluded.reconnect_seconds, redirect_target = excluded.redirect_target, comment = "
    "excluded.comment, network_build = excluded.network_build";

// COALESCE makes a NULL parameter mean "keep what is stored" for the two ciphertexts, the auth
// mode and the redirect flag, so NULL cannot clear those. The other columns are overwritten as
// given, so a NULL fingerprint replaces a stored one. The fingerprint is ?13 although it stands
// before ?11 in the text: the numbers decide the binding, not the position.
constexpr std::string_view kUpdateLinkedServer =
    "UPDATE linked_servers SET enabled = ?1, password_ciphertext = COALESCE(?2, "
    "password_ciphertext), remote_password_ciphertext = COALESCE(?3, "
    "remote_password_ciphertext), auth_mode = COALESCE(?4, auth_mode), lan_override_ip = ?5, "
    "compression_mode = ?6, auto_reconnect = ?7, reconnect_seconds = ?8, redirect_target = "
    "COALESCE(?9, redirect_target), comment = ?10, tls_fingerprint = ?13 WHERE hostname = ?11 "
    "AND port = ?12";

// Keeps an absent password absent, so that it reaches the update as NULL and COALESCE leaves the
// stored ciphertext alone.
std::optional<BlobParam> optional_blob_param(const std::optional<std::string_view>& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return as_blob(*bytes);
}

// Fills the fields from column 0 onwards in the order of kSelectEnabledLinkedServers. The
// ciphertexts are marked as blobs because they are raw bytes, not text.
std::expected<EnabledLinkedServerRow, SqliteError> read_enabled_row(const Statement& row) {
  return read_row<EnabledLinkedServerRow, SqliteError>(row, [](ColumnReader& r,
                                                               EnabledLinkedServerRow& read) {
    LinkedServerOptionColumns& o = read.options;
    r.columns(0, read.hostname, read.port, blob_field(read.password_ciphertext),
              read.lan_override_ip, o.compression_mode, o.auto_reconnect, o.reconnect_seconds,
              o.redirect_target, blob_field(read.remote_password_ciphertext), o.auth_mode,
              read.tls_fingerprint);
  });
}

// Follows the column order of kSelectLinkedServerPage. The two password columns arrive as lengths
// computed by SQLite, so a listing can show whether a password is stored without carrying its
// ciphertext.
std::expected<LinkedServerListingRow, SqliteError> read_listing_row(const Statement& row) {
  return read_row<LinkedServerListingRow, SqliteError>(
      row, [](ColumnReader& r, LinkedServerListingRow& read) {
        LinkedServerOptionColumns& o = read.options;
        r.columns(0, read.hostname, read.port, read.enabled, read.password_length,
                  read.lan_override_ip, o.compression_mode, o.auto_reconnect, o.reconnect_seconds,
                  o.redirect_target, read.comment, read.remote_password_length, o.auth_mode,
                  read.alias, read.tls_fingerprint);
      });
}

// Matches kSelectLinkedServerByAddress, which selects no password column.
std::expected<LinkedServerAddressRow, SqliteError> read_address_row(const Statement& row) {
  return read_row<LinkedServerAddressRow, SqliteError>(row, [](ColumnReader& r,
                                                               LinkedServerAddressRow& read) {
    LinkedServerOptionColumns& o = read.options;
    r.columns(0, read.hostname, read.port, read.lan_override_ip, o.compression_mode,
              o.auto_reconnect, o.reconnect_seconds, o.redirect_target, o.auth_mode);
  });
}

// Both columns are read before finish is called, which then yields either the pair or the read
// error.
std::expected<std::pair<std::string, std::int64_t>, SqliteError>
read_address_pair(const Statement& row) {
  ColumnReader r(row);
  std::pair<std::string, std::int64_t> read(r.text(0), r.integer(1));
  return r.finish<std::pair<std::string, std::int64_t>, SqliteError>(std::move(read));
}

// Recognises a violated primary key or unique index by SQLite's extended result codes. Other
// constraint failures, such as a NULL in a NOT NULL column, do not count as duplicates and stay
// errors.
bool is_duplicate_key(const AccountStoreError& error) noexcept {
  return error.kind == AccountStoreError::Kind::Storage &&
         error.storage.kind == SqliteError::Kind::Sqlite &&
         (error.storage.code == SQLITE_CONSTRAINT_PRIMARYKEY ||
          error.storage.code == SQLITE_CONSTRAINT_UNIQUE);
}

} // namespace

std::expected<std::vector<EnabledLinkedServerRow>, AccountStoreError>
read_enabled_linked_servers(Connection& connection) {
  return query_rows(connection, kSelectEnabledLinkedServers, read_enabled_row);
}

// Counts disabled rows as well as enabled ones.
std::expected<std::int64_t, AccountStoreError> count_linked_servers(Connection& connection) {
  auto count = query_int64(connection, "SELECT count(*) FROM linked_servers");
  if (!count) {
    return store_failure(std::move(count.error()));
  }
  return *count;
}

std::expected<std::int64_t, AccountStoreError>
count_linked_servers_matching(Connection& connection, std::string_view filter) {
  auto count = query_int64(connection, kCountMatchingLinkedServers, filter);
  if (!count) {
    return store_failure(std::move(count.error()));
  }
  return *count;
}

// Pages by key instead of by offset: a page starts strictly after the cursor address, so rows
// added or removed before it do not shift the next page. With a:411, a:412 and b:411 stored, the
// cursor (a, 411) continues at a:412 and then b:411. An empty cursor_host starts at the first row
// and makes cursor_port irrelevant. The next cursor is the host and port of the last row returned.
std::expected<std::vector<LinkedServerListingRow>, AccountStoreError>
read_linked_server_page(Connection& connection, std::string_view filter,
                        std::string_view cursor_host, std::int64_t cursor_port,
                        std::int64_t limit) {
  return query_rows(connection, kSelectLinkedServerPage, read_listing_row, filter, cursor_host,
                    cursor_port, limit);
}

// The revision lives in a table of its own, and no statement in this file writes to it.
std::expected<std::int64_t, AccountStoreError>
read_linked_servers_revision(Connection& connection) {
  auto revision = query_int64(
      connection, "SELECT revision FROM admin_read_revisions WHERE scope = 'linked_servers'");
  if (!revision) {
    return store_failure(std::move(revision.error()));
  }
  return *revision;
}

// An address without a row gives an empty optional, not an error.
std::expected<std::optional<LinkedServerAddressRow>, AccountStoreError>
find_linked_server_row(Connection& connection, std::string_view host, std::int64_t port) {
  return find_first_row(connection, kSelectLinkedServerByAddress, read_address_row, host, port);
}

std::expected<std::optional<std::string>, AccountStoreError>
read_linked_server_ciphertext(Connection& connection, LinkPasswordColumn column,
                              std::string_view host, std::int64_t port) {
  // SQL parameters can stand for values but not for column names, so each column has its own
  // complete statement. The port must match exactly here; 0 is no wildcard as it is in the address
  // lookup.
  const std::string_view sql =
      column == LinkPasswordColumn::Link
          ? "SELECT password_ciphertext FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE AND "
            "port = ?2"
          : "SELECT remote_password_ciphertext FROM linked_servers WHERE hostname = ?1 COLLATE "
            "NOCASE AND port = ?2";
  return find_first_row(
      connection, sql, [](const Statement& s) { return s.read_blob(0); }, host, port);
}

std::expected<std::optional<std::string>, AccountStoreError>
read_linked_server_pin(Connection& connection, std::string_view host, std::int64_t port) {
  auto pin = find_first_row(
      connection,
      "SELECT tls_fingerprint FROM linked_servers WHERE hostname = ?1 COLLATE NOCASE AND port = ?2",
      [](const Statement& s) { return s.read_optional_text(0); }, host, port);
  if (!pin) {
    return std::unexpected(std::move(pin.error()));
  }
  // The result is an optional inside an optional: the outer one says whether a row was found, the
  // inner one whether its fingerprint is set. Both empty cases become a plain nullopt, so a caller
  // cannot tell an unknown address from a server without a pin.
  return pin->value_or(std::nullopt);
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, AccountStoreError>
read_linked_server_addresses(Connection& connection) {
  // There is no ORDER BY, so callers must not rely on the order of the addresses.
  return query_rows(connection, "SELECT hostname, port FROM linked_servers", read_address_pair);
}

std::expected<bool, AccountStoreError> guild_peer_holds_host(Connection& connection,
                                                             std::string_view host) {
  // The selected 1 is only a marker; the answer is whether a row came back at all.
  auto found = find_first_row(
      connection, "SELECT 1 FROM guild_peers WHERE hostname = ?1",
      [](const Statement& s) { return s.read_int64(0); }, host);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  return found->has_value();
}

// Names no collation, so the one declared for the hostname column decides whether letter case
// matters. The same holds for the update and the delete below, whereas the address, ciphertext,
// pin and alias statements ask for NOCASE themselves. EXISTS yields one row holding 0 or 1, so a
// missing address needs no special case.
std::expected<bool, AccountStoreError>
linked_server_exists(Connection& connection, std::string_view host, std::int64_t port) {
  auto exists = query_int64(
      connection, "SELECT EXISTS(SELECT 1 FROM linked_servers WHERE hostname = ?1 AND port = ?2)",
      host, port);
  if (!exists) {
    return store_failure(std::move(exists.error()));
  }
  return *exists != 0;
}

// Returns true for a new row and false when the address is taken. Letting the constraint decide
// avoids a gap between a separate existence check and the insert.
std::expected<bool, AccountStoreError> insert_linked_server(Connection& connection,
                                                            const LinkedServerColumns& row) {
  auto inserted =
      execute(connection, kInsertLinkedServer, row.hostname, row.port, flag_column(row.enabled),
              as_blob(row.password_ciphertext), as_blob(row.remote_password_ciphertext),
              row.auth_mode, row.lan_override_ip, row.compression_mode,
              flag_column(row.auto_reconnect), row.reconnect_seconds, flag_column(row.redirect_target),
              row.comment, row.network_build, row.tls_fingerprint);
  if (!inserted) {
    // The error is converted before the test because is_duplicate_key looks at the kind as well as
    // the SQLite code.
    AccountStoreError error(std::move(inserted.error()));
    if (is_duplicate_key(error)) {
      return false;
    }
    return std::unexpected(std::move(error));
  }
  return true;
}

// Does not bind row.tls_fingerprint, so a fingerprint set in the struct has no effect here;
// insert_linked_server does store it.
std::expected<void, AccountStoreError> upsert_linked_server(Connection& connection,
                                                            const LinkedServerColumns& row) {
  auto written = execute(
      connection, kUpsertLinkedServer, row.hostname, row.port, flag_column(row.enabled),
      as_blob(row.password_ciphertext), as_blob(row.remote_password_ciphertext), row.auth_mode,
      row.lan_override_ip, row.compression_mode, flag_column(row.auto_reconnect),
      row.reconnect_seconds, flag_column(row.redirect_target), row.comment, row.network_build);
  if (!written) {
    return store_failure(std::move(written.error()));
  }
  return {};
}

std::expected<std::int64_t, AccountStoreError>
update_linked_server(Connection& connection, const LinkedServerChanges& changes) {
  // Keeps three cases apart: no value stays empty and preserves the stored flag, while false and
  // true are written as flag values. Passing false for "unchanged" would therefore switch the
  // redirect off.
  std::optional<std::int64_t> redirect;
  if (changes.redirect_target) {
    redirect = flag_column(*changes.redirect_target);
  }
  // The arguments follow the placeholder numbers: the address is ?11 and ?12, and the fingerprint
  // comes last as ?13. The count returned tells the caller whether the address had a row to
  // update.
  return execute_counted(connection, kUpdateLinkedServer, flag_column(changes.enabled),
                         optional_blob_param(changes.password_ciphertext),
                         optional_blob_param(changes.remote_password_ciphertext), changes.auth_mode,
                         changes.lan_override_ip, changes.compression_mode,
                         flag_column(changes.auto_reconnect), changes.reconnect_seconds, redirect,
                         changes.comment, changes.hostname, changes.port, changes.tls_fingerprint);
}

// The alias belongs to the host, not to one port: a host stored at ports 411 and 412 gets it on
// both rows. A host without rows changes nothing and still counts as success.
std::expected<void, AccountStoreError>
write_linked_server_alias(Connection& connection, std::string_view host, std::string_view alias) {
  auto written = execute(connection,
                         "UPDATE linked_servers SET alias = ?1 WHERE hostname = ?2 COLLATE NOCASE",
                         alias, host);
  if (!written) {
    return store_failure(std::move(written.error()));
  }
  return {};
}

// Removes the row at exactly this port, so other ports of the same host stay. The count lets the
// caller tell a deletion from an address that was not stored.
std::expected<std::int64_t, AccountStoreError>
delete_linked_server(Connection& connection, std::string_view host, std::int64_t port) {
  return execute_counted(connection, "DELETE FROM linked_servers WHERE hostname = ?1 AND port = ?2",
                         host, port);
}

} // namespace kestrum
