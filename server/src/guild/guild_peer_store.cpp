/*
 * Keeps the configured guild peers in the SQLite table `guild_peers`, each operation on a
 * connection of its own. Keys are sealed with the application secret before they are written and
 * opened again only when the peers are loaded with their keys. Both reading operations share one
 * row loop and one reader for the first six columns, and differ in the seventh. An insert puts its
 * link check and its write into one immediate transaction, while the other changes are single
 * statements. Errors from the layers below come back wrapped as Storage, except a constraint
 * breach on insert.
 */
#include "guild/guild_peer_store.hpp"

#include <utility>

#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/stored_integer.hpp"
#include "protocol/guild/guild_names.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace guild_store_detail {
namespace {

using Kind = GuildPeerStoreError::Kind;

// A SqliteError may be passed as well; it converts to the parameter's type.
std::unexpected<GuildPeerStoreError> storage(AccountStoreError cause) {
  GuildPeerStoreError error;
  error.kind = Kind::Storage;
  error.storage = std::move(cause);
  return std::unexpected(std::move(error));
}

bool is_constraint(const SqliteError& error) {
  constexpr int kSqliteConstraint = 19;
  // The low byte of an extended SQLite result code is the primary code, so every kind of
  // constraint breach matches: 2067 (unique) and 1555 (primary key) both leave 19.
  return error.kind == SqliteError::Kind::Sqlite && (error.code & 0xFF) == kSqliteConstraint;
}

// The sealed key of `settings`, or none without a key.
std::expected<std::optional<std::string>, GuildPeerStoreError> seal_key(const Database& db,
                                                                     const GuildPeerSettings& settings) {
  // No key is a success with an empty optional, which lets update_guild_peer tell "keep the stored
  // key" from a failure to seal.
  if (!settings.key) {
    return std::optional<std::string>();
  }
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return storage(std::move(cipher.error()));
  }
  auto sealed = seal_secret(*cipher, settings.key->view());
  if (!sealed) {
    return storage(std::move(sealed.error()));
  }
  return std::optional<std::string>(std::move(*sealed));
}

struct RowFlags {
  std::uint16_t port = 0;
  bool enabled = false;
  bool auto_reconnect = false;
};

// The port and the two flags of a row, or InvalidStoredPeer when one is out of range.
std::expected<RowFlags, GuildPeerStoreError> row_flags(std::int64_t port, std::int64_t enabled,
                                                       std::int64_t auto_reconnect) {
  // SQLite hands out 64-bit integers, so the port is checked before it is narrowed: 65536 would
  // otherwise wrap to 0.
  const std::optional<std::uint16_t> number = protocol::check_nonzero_u16(port);
  const std::optional<bool> on = stored_flag(enabled);
  const std::optional<bool> reconnects = stored_flag(auto_reconnect);
  if (!number || !on || !reconnects) {
    return guild_peer_failure(Kind::InvalidStoredPeer);
  }
  return RowFlags{*number, *on, *reconnects};
}

// A connection of its own with `sql` prepared on it; the statement is finalized first.
struct OwnStatement {
  // Keep the connection declared first: members are destroyed in reverse order, and the statement
  // must go before the connection it was prepared on.
  Connection connection;
  Statement statement;
};
std::expected<OwnStatement, GuildPeerStoreError> prepare_own(const Database& db, std::string_view sql) {
  auto connection = db.open_connection();
  if (!connection) {
    return storage(std::move(connection.error()));
  }
  auto statement = connection->prepare(sql);
  if (!statement) {
    return storage(std::move(statement.error()));
  }
  return OwnStatement{std::move(*connection), std::move(*statement)};
}

// Runs `sql` over every row (columns: hostname, port, connect_host, enabled,
// auto_reconnect, remote_abbreviation, then one more), calling `take` with the
// statement; a failed read is Storage.
template <class Take>
std::expected<void, GuildPeerStoreError> each_row(const Database& db, std::string_view sql, Take&& take) {
  auto prepared = prepare_own(db, sql);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  Statement& statement = prepared->statement;
  for (;;) {
    // A step has three outcomes: an error, the end of the rows (false), or a row that `take` may
    // read until the next step.
    auto row = statement.step();
    if (!row) {
      return storage(std::move(row.error()));
    }
    if (!*row) {
      return {};
    }
    // An error from `take` ends the loop, so one bad row fails the whole read and the rows after
    // it are not visited.
    if (auto taken = take(statement); !taken) {
      return taken;
    }
  }
}

// The common columns of a row.
struct RowHead {
  std::string hostname;
  std::optional<std::string> connect_host;
  RowFlags flags;
  std::string remote_abbreviation;
};
std::expected<RowHead, GuildPeerStoreError> read_head(const Statement& row) {
  ColumnReader reader(row);
  RowHead head;
  std::int64_t port = 0;
  std::int64_t enabled = 0;
  std::int64_t auto_reconnect = 0;
  // The six columns are read in one call and the error is looked at once afterwards; nothing read
  // is used before that check.
  reader.columns(0, head.hostname, port, head.connect_host, enabled, auto_reconnect,
                 head.remote_abbreviation);
  if (const std::optional<SqliteError>& failed = reader.error()) {
    return storage(*failed);
  }
  auto flags = row_flags(port, enabled, auto_reconnect);
  if (!flags) {
    return std::unexpected(std::move(flags.error()));
  }
  head.flags = *flags;
  return head;
}

// A statement that changes rows: the number it changed.
template <class... Params>
std::expected<std::int64_t, GuildPeerStoreError> change_rows(const Database& db, std::string_view sql,
                                                             const Params&... params) {
  // No transaction is opened here: SQLite commits a single statement by itself, so the change is
  // complete or absent when this returns.
  auto connection = db.open_connection();
  if (!connection) {
    return storage(std::move(connection.error()));
  }
  auto changed = execute_counted(*connection, sql, params...);
  if (!changed) {
    return storage(std::move(changed.error()));
  }
  return *changed;
}

} // namespace
} // namespace guild_store_detail

// Leaves the key column out of its query, so a listing needs no application secret and still works
// for a peer whose sealed key cannot be opened.
std::expected<std::vector<GuildPeerSummary>, GuildPeerStoreError> list_guild_peers(const Database& db) {
  namespace d = guild_store_detail;
  std::vector<GuildPeerSummary> peers;
  auto read = d::each_row(
      db,
      "SELECT hostname, port, connect_host, enabled, auto_reconnect, remote_abbreviation, comment "
      "FROM guild_peers ORDER BY hostname",
      [&peers](const Statement& row) -> std::expected<void, GuildPeerStoreError> {
        auto head = d::read_head(row);
        if (!head) {
          return std::unexpected(std::move(head.error()));
        }
        // Columns count from 0, so 6 is the seventh, right after the six that read_head takes.
        auto comment = row.read_text(6);
        if (!comment) {
          return d::storage(std::move(comment.error()));
        }
        peers.push_back(GuildPeerSummary{std::move(head->hostname), head->flags.port,
                                         std::move(head->connect_host), head->flags.enabled,
                                         head->flags.auto_reconnect,
                                         std::move(head->remote_abbreviation), std::move(*comment)});
        return {};
      });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return peers;
}

std::expected<std::vector<StoredGuildPeer>, GuildPeerStoreError> load_guild_peers(const Database& db) {
  namespace d = guild_store_detail;
  // Fetched once before the loop and used for every row. A failure here ends the load even when
  // the table is empty.
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    return d::storage(std::move(cipher.error()));
  }
  std::vector<StoredGuildPeer> peers; // a partial list wipes its keys as it goes
  auto read = d::each_row(
      db,
      "SELECT hostname, port, connect_host, enabled, auto_reconnect, remote_abbreviation, "
      "key_ciphertext FROM guild_peers ORDER BY hostname",
      [&](const Statement& row) -> std::expected<void, GuildPeerStoreError> {
        // The view refers to the statement's current row, so the key is opened before the next
        // step moves on.
        auto sealed = row.read_blob_view(6);
        if (!sealed) {
          return d::storage(std::move(sealed.error()));
        }
        auto key = open_sealed_secret(*cipher, *sealed);
        if (!key) {
          return d::storage(std::move(key.error()));
        }
        // Holds a stored key to the same lower bound as a submitted one: a key that opens to 15
        // bytes fails the whole load, not just its row.
        if (key->size() < kMinGuildKeyBytes) {
          return guild_peer_failure(d::Kind::InvalidStoredPeer);
        }
        // Read after the key, so a row with both a bad key and a bad port reports the key.
        auto head = d::read_head(row);
        if (!head) {
          return std::unexpected(std::move(head.error()));
        }
        peers.push_back(StoredGuildPeer{std::move(head->hostname), std::move(head->remote_abbreviation),
                                        std::move(*key), std::move(head->connect_host), head->flags.port,
                                        head->flags.enabled, head->flags.auto_reconnect});
        return {};
      });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return peers;
}

std::expected<void, GuildPeerStoreError> insert_guild_peer(const Database& db,
                                                           const GuildPeerSettings& settings) {
  namespace d = guild_store_detail;
  auto connect_host = validate_guild_peer_settings(settings);
  if (!connect_host) {
    return std::unexpected(std::move(connect_host.error()));
  }
  // Validation lets a missing key pass for the sake of updates, but a new row has no earlier key
  // to fall back on.
  if (!settings.key) {
    return guild_peer_failure(d::Kind::InvalidSettings);
  }
  // Sealed before the transaction starts: creating the application secret may need a write through
  // `db`, which the write lock taken below would hold up.
  auto sealed = d::seal_key(db, settings);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return d::storage(std::move(connection.error()));
  }
  // IMMEDIATE: a deferred transaction would read under a shared lock and could then fail
  // busy when its insert wants the write lock.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return d::storage(std::move(transaction.error()));
  }
  // Runs under the write lock already taken, so no other connection can add a link of this name
  // between the check and the insert. A return from here on, up to the commit, leaves the
  // transaction uncommitted.
  if (auto not_link = ensure_not_registered_as_link(*connection, settings.hostname); !not_link) {
    return not_link;
  }
  // `remote_abbreviation` is not listed, so a new row starts with the table's default until
  // record_peer_abbreviation sets it.
  auto statement = connection->prepare(
      "INSERT INTO guild_peers (hostname, port, connect_host, enabled, key_ciphertext, "
      "auto_reconnect, comment) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!statement) {
    return d::storage(std::move(statement.error()));
  }
  // Binds the trimmed host from the validation, not the submitted one. The double dereference of
  // `sealed` goes through the result and then the optional, which holds a value because the key
  // was checked above.
  auto bound = statement->bind_all(settings.hostname, static_cast<std::int64_t>(settings.port),
                                   *connect_host, static_cast<std::int64_t>(settings.enabled),
                                   as_blob(**sealed), static_cast<std::int64_t>(settings.auto_reconnect),
                                   settings.comment);
  if (!bound) {
    return d::storage(std::move(bound.error()));
  }
  if (auto ran = statement->run(); !ran) {
    // The name was not there as a link, so a constraint breach is reported as an existing peer;
    // other errors keep their cause.
    return d::is_constraint(ran.error()) ? guild_peer_failure(d::Kind::AlreadyExists)
                                         : d::storage(std::move(ran.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return d::storage(std::move(committed.error()));
  }
  return {};
}

std::expected<void, GuildPeerStoreError> update_guild_peer(const Database& db,
                                                           const GuildPeerSettings& settings) {
  namespace d = guild_store_detail;
  // The link check is not repeated: the host name only selects the row here and is not changed.
  auto connect_host = validate_guild_peer_settings(settings);
  if (!connect_host) {
    return std::unexpected(std::move(connect_host.error()));
  }
  auto sealed = d::seal_key(db, settings);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Stays empty when no key was submitted. COALESCE in the statement then falls back to the stored
  // ciphertext, so an edit of the port or comment leaves the key as it was.
  std::optional<BlobParam> key;
  if (*sealed) {
    key = as_blob(**sealed);
  }
  auto changed = d::change_rows(
      db,
      "UPDATE guild_peers SET port = ?2, connect_host = ?3, enabled = ?4, "
      "key_ciphertext = COALESCE(?5, key_ciphertext), auto_reconnect = ?6, comment = ?7 "
      "WHERE hostname = ?1",
      settings.hostname, static_cast<std::int64_t>(settings.port), *connect_host,
      static_cast<std::int64_t>(settings.enabled), key, static_cast<std::int64_t>(settings.auto_reconnect),
      settings.comment);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  // SQLite counts matched rows even when the new values equal the old ones, so saving unchanged
  // settings still gives 1, and 0 means that no row has this name.
  if (*changed != 1) {
    return guild_peer_failure(d::Kind::NotFound);
  }
  return {};
}

std::expected<void, GuildPeerStoreError> delete_guild_peer(const Database& db, std::string_view hostname) {
  namespace d = guild_store_detail;
  auto changed = d::change_rows(db, "DELETE FROM guild_peers WHERE hostname = ?1", hostname);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  // Deleting is not silent about a missing row: a second delete of the same name gives NotFound.
  if (*changed != 1) {
    return guild_peer_failure(d::Kind::NotFound);
  }
  return {};
}

std::expected<void, GuildPeerStoreError>
record_peer_abbreviation(const Database& db, std::string_view hostname, std::string_view abbreviation) {
  // The abbreviation comes from the peer, so text that is not a valid server label is replaced
  // before it can reach the table.
  const std::string_view stored = protocol::is_valid_server_label(abbreviation) ? abbreviation : "";
  // The last condition skips a row that already holds the value, which saves a write when the same
  // abbreviation comes again. No changed row may thus mean "same value" or "no such peer", so the
  // count is not checked, unlike in update_guild_peer.
  auto changed = guild_store_detail::change_rows(
      db, "UPDATE guild_peers SET remote_abbreviation = ?2 WHERE hostname = ?1 AND remote_abbreviation <> ?2",
      hostname, stored);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  return {};
}

std::expected<bool, GuildPeerStoreError> is_registered_as_link(const Database& db,
                                                               std::string_view hostname) {
  auto connection = db.open_connection();
  if (!connection) {
    return guild_store_detail::storage(std::move(connection.error()));
  }
  // Any failure of the check, a failed query included, reads as true, so that a linked server is
  // not taken for a free name by mistake; only a connection that does not open is returned as an
  // error. The answer holds for this moment only, which is why insert_guild_peer makes the check
  // again in its transaction.
  return !ensure_not_registered_as_link(*connection, hostname).has_value();
}

} // namespace kestrum
