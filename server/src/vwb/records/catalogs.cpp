/*
 * Keeps catalog uploads as chunk rows under an upload key and turns them into one stored catalog,
 * next to the simpler key shares and owner lookups. An upload ends through
 * finish_link_catalog_upload, which checks completeness and revision itself, or through
 * store_catalog_upload, which joins without checking. Both read the owner and PC from the chunk
 * rows to note the change, so the rows may be deleted only as the last step. Functions that take a
 * RecordTransaction and replace a catalog or share note it there; those that take just a
 * connection leave any noting to their caller.
 */
#include "vwb/records/catalogs.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

// Joins the upload's chunks in sequence order into the catalog of its owner and PC,
// replacing the stored one unconditionally (the callers check revisions first). The body is
// joined here rather than by an ordered group_concat, which this SQLite (3.40) lacks.
std::expected<void, SqliteError> join_upload(RecordTransaction& transaction,
                                             const BackupKey16& upload_key) {
  VwbConnection& connection = transaction.connection();
  // One catalog being assembled. Chunks under the same upload key that differ in owner, PC or
  // revision are collected in separate entries.
  struct Joined {
    std::int64_t owner_id;
    std::string pc_id;
    std::int64_t revision;
    std::string body;
  };
  std::vector<Joined> catalogs;
  {
    // The body is built by appending in row order, so ORDER BY sequence decides its content:
    // chunks "ab" at 0 and "cd" at 1 become "abcd" even if they arrived the other way round.
    auto statement =
        connection.bound("SELECT owner_id, pc_id, revision, chunk FROM "
                         "backup_catalog_uploads WHERE upload_key = ?1 ORDER BY sequence",
                         as_blob(key_bytes(upload_key)));
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
      Joined chunk{row.int64(0), row.bytes(1), row.int64(2), row.bytes(3)};
      auto same = std::find_if(catalogs.begin(), catalogs.end(), [&](const Joined& joined) {
        return joined.owner_id == chunk.owner_id && joined.pc_id == chunk.pc_id &&
               joined.revision == chunk.revision;
      });
      if (same == catalogs.end()) {
        catalogs.push_back(std::move(chunk));
      } else {
        same->body += chunk.body;
      }
      return {};
    });
    if (!walked) {
      return walked;
    }
  }
  // The block above ends the scope of the reading statement before these writes begin. An upload
  // without rows leaves the list empty, so nothing is written and the call succeeds.
  for (const Joined& catalog : catalogs) {
    if (auto stored = connection.run(
            "INSERT INTO backup_catalogs (owner_id, pc_id, revision, body, updated_at) VALUES (?1, "
            "?2, ?3, ?4, ?5) ON CONFLICT(owner_id, pc_id) DO UPDATE SET revision = "
            "excluded.revision, body = excluded.body, updated_at = excluded.updated_at",
            catalog.owner_id, as_blob(catalog.pc_id), catalog.revision, as_blob(catalog.body),
            transaction.now());
        !stored) {
      return stored;
    }
  }
  return {};
}

// The fields of an upload needed to compare its revision and to note its catalog. The revision
// stays signed, as stored, so a reader must deal with negative values.
struct UploadHead {
  std::int64_t owner_id = 0;
  BackupKey16 pc_id{};
  std::int64_t revision = 0;
};

// Takes a single chunk row, with no order asked for, to stand for the whole upload. An unknown
// upload key gives an empty optional, not an error.
std::expected<std::optional<UploadHead>, SqliteError> upload_head(VwbConnection& connection,
                                                                  const BackupKey16& upload_key) {
  return read_first_row(
      connection,
      "SELECT owner_id, pc_id, revision FROM backup_catalog_uploads WHERE upload_key = ?1 LIMIT 1",
      [](RowReader& row) { return UploadHead{row.int64(0), row.key16(1), row.int64(2)}; },
      as_blob(key_bytes(upload_key)));
}

} // namespace

std::expected<void, SqliteError> upsert_key_share(RecordTransaction& transaction,
                                                  std::int64_t owner_id, std::uint64_t revision,
                                                  std::string_view share) {
  // The WHERE clause makes an outdated share a successful statement that changes nothing: with
  // revision 5 stored, another 5 leaves share and update time alone, while 6 replaces both. The
  // result does not tell the two apart, so the note below follows either.
  if (auto stored = transaction.connection().run(
          "INSERT INTO backup_key_shares (owner_id, revision, share, updated_at) VALUES (?1, ?2, "
          "?3, ?4) ON CONFLICT(owner_id) DO UPDATE SET revision = excluded.revision, share = "
          "excluded.share, updated_at = excluded.updated_at WHERE excluded.revision > "
          "backup_key_shares.revision",
          owner_id, bound_amount(revision), as_blob(share), transaction.now());
      !stored) {
    return stored;
  }
  transaction.note_change(record_change::KeyShare{owner_id});
  return {};
}

std::expected<void, SqliteError>
insert_catalog_chunk(VwbConnection& connection, const BackupKey16& upload_key,
                     std::int64_t owner_id, const BackupKey16& pc_id, std::uint64_t revision,
                     std::uint64_t sequence, std::string_view chunk, std::int64_t received_at) {
  // A plain INSERT without a conflict clause, so a repeated chunk surfaces as an error instead of
  // replacing the first. Nothing is joined here; the rows wait until the upload is finished,
  // deleted or pruned.
  return connection.run(
      "INSERT INTO backup_catalog_uploads (upload_key, owner_id, pc_id, revision, sequence, chunk, "
      "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      as_blob(key_bytes(upload_key)), owner_id, as_blob(key_bytes(pc_id)), bound_amount(revision),
      bound_amount(sequence), as_blob(chunk), received_at);
}

std::expected<std::uint64_t, SqliteError> catalog_upload_bytes(VwbConnection& connection,
                                                               const BackupKey16& upload_key) {
  // SUM over no rows is NULL, which COALESCE turns into 0, so an unknown upload has size 0. Chunks
  // are bound as BLOBs, for which length() counts bytes and not characters.
  auto bytes = connection.first_int64(
      "SELECT COALESCE(SUM(length(chunk)), 0) FROM backup_catalog_uploads WHERE upload_key = ?1",
      as_blob(key_bytes(upload_key)));
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(bytes->value_or(0), 0));
}

std::expected<VwbCatalogUploadOutcome, SqliteError>
finish_link_catalog_upload(RecordTransaction& transaction, const BackupKey16& upload_key,
                           std::uint64_t expected_chunks) {
  VwbConnection& connection = transaction.connection();
  bool complete = false;
  {
    // Three aggregates prove the sequence has no gaps without reading the chunks: n distinct
    // integers with minimum 0 and maximum n - 1 can only be 0 to n - 1. For n = 3, the sequences
    // 0, 2, 3 have the right count but a maximum of 3, and 0, 1 fail on the count.
    auto counted =
        connection.first_row("SELECT COUNT(DISTINCT sequence), MIN(sequence), "
                             "MAX(sequence) FROM backup_catalog_uploads WHERE upload_key = ?1",
                             as_blob(key_bytes(upload_key)));
    if (!counted) {
      return std::unexpected(std::move(counted.error()));
    }
    if (*counted) {
      RowReader row(***counted);
      const std::int64_t count = row.int64(0);
      const std::optional<std::int64_t> lowest = row.optional_int64(1);
      const std::optional<std::int64_t> highest = row.optional_int64(2);
      // The values count only after finish() reports that the reads succeeded, so the completeness
      // test comes after it.
      if (auto read = row.finish(); !read) {
        return std::unexpected(std::move(read.error()));
      }
      const std::int64_t n = bound_amount(expected_chunks);
      // With no rows, MIN and MAX are NULL and an empty optional never equals a number. An upload
      // expected to have 0 chunks is therefore incomplete, and a complete one has at least one
      // row.
      complete = count == n && lowest == 0 && highest == n - 1;
    }
  }
  if (!complete) {
    // Dropping the chunks means a later attempt has to send all of them again, not just those that
    // were lacking.
    if (auto deleted = delete_catalog_upload(connection, upload_key); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return VwbCatalogUploadOutcome::Incomplete;
  }
  auto head = upload_head(connection, upload_key);
  if (!head) {
    return std::unexpected(std::move(head.error()));
  }
  VwbCatalogUploadOutcome outcome = VwbCatalogUploadOutcome::NotStored;
  if (*head) {
    auto stored = catalog_revision(connection, (*head)->owner_id, (*head)->pc_id);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    // A negative revision becomes 0 before the cast; -1 would otherwise turn into the largest
    // unsigned value and beat every stored catalog.
    const std::uint64_t revision =
        static_cast<std::uint64_t>(std::max<std::int64_t>((*head)->revision, 0));
    // This test has to stand before the join, whose upsert would replace a newer catalog too. With
    // revision 7 stored, an upload of 7 gives NotStored and one of 8 gives Stored; with no catalog
    // stored, even revision 0 is accepted.
    if (!*stored || (*stored)->revision < revision) {
      if (auto joined = join_upload(transaction, upload_key); !joined) {
        return std::unexpected(std::move(joined.error()));
      }
      transaction.note_change(record_change::Catalog{(*head)->owner_id, (*head)->pc_id});
      outcome = VwbCatalogUploadOutcome::Stored;
    }
  }
  // Reached for both stored and outdated uploads. It must follow the join, which reads the rows
  // deleted here.
  if (auto deleted = delete_catalog_upload(connection, upload_key); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return outcome;
}

// Neither completeness nor revision is tested, so a caller must have settled both: gaps in the
// sequence would be joined over and an older catalog would replace a newer one. An upload key
// without rows stores and notes nothing and returns 0.
std::expected<std::uint64_t, SqliteError> store_catalog_upload(RecordTransaction& transaction,
                                                               const BackupKey16& upload_key) {
  VwbConnection& connection = transaction.connection();
  if (auto joined = join_upload(transaction, upload_key); !joined) {
    return std::unexpected(std::move(joined.error()));
  }
  // The head has to be read before the deletion at the end, since the chunk rows are the only
  // source of the owner and PC used in the note.
  auto head = upload_head(connection, upload_key);
  if (!head) {
    return std::unexpected(std::move(head.error()));
  }
  if (*head) {
    transaction.note_change(record_change::Catalog{(*head)->owner_id, (*head)->pc_id});
  }
  return delete_catalog_upload(connection, upload_key);
}

// Deleting an upload that has no rows is not an error and returns 0, so callers need not check
// that it exists.
std::expected<std::uint64_t, SqliteError> delete_catalog_upload(VwbConnection& connection,
                                                                const BackupKey16& upload_key) {
  auto deleted = connection.run_counted("DELETE FROM backup_catalog_uploads WHERE upload_key = ?1",
                                        as_blob(key_bytes(upload_key)));
  if (!deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return static_cast<std::uint64_t>(*deleted);
}

// An empty `keep` produces "[]", and NOT IN over an empty set is true for each row, so every
// upload is deleted. The keys travel as one bound text, so the SQL stays the same for any number
// of them.
std::expected<std::uint64_t, SqliteError> prune_catalog_uploads(VwbConnection& connection,
                                                                std::span<const BackupKey16> keep) {
  // Hex digits need no JSON escaping, so the array is written directly.
  std::string list = "[";
  for (const BackupKey16& key : keep) {
    // A length above 1 means a key already follows the bracket, so the comma goes between keys and
    // never before the first.
    if (list.size() > 1) {
      list += ',';
    }
    list += '"';
    list += hex_encode(key_bytes(key));
    list += '"';
  }
  list += ']';
  // SQLite's hex() writes upper-case digits while hex_encode writes lower-case ones. Without
  // lower(), a key containing a letter digit would not match its entry and an upload meant to be
  // kept would be deleted.
  auto pruned = connection.run_counted("DELETE FROM backup_catalog_uploads WHERE "
                                       "lower(hex(upload_key)) NOT IN (SELECT value FROM "
                                       "json_each(?1))",
                                       list);
  if (!pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  return static_cast<std::uint64_t>(*pruned);
}

std::expected<std::optional<StoredKeyShare>, SqliteError>
owner_key_share(VwbConnection& connection, std::int64_t owner_id) {
  auto row = connection.first_row("SELECT revision, share FROM backup_key_shares WHERE owner_id = ?1",
                                  owner_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  // An owner without a share is a normal result, kept apart from a failed query.
  if (!*row) {
    return std::nullopt;
  }
  RowReader reader(***row);
  StoredKeyShare stored{reader.count(0), reader.bytes(1)};
  if (auto read = reader.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return stored;
}

std::expected<std::vector<CatalogEntry>, SqliteError> owner_catalogs(VwbConnection& connection,
                                                                     std::int64_t owner_id) {
  auto statement = connection.bound(
      "SELECT pc_id, revision, body FROM backup_catalogs WHERE owner_id = ?1 ORDER BY pc_id",
      owner_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<CatalogEntry> catalogs;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    // A pc_id of another length (which the schema refuses) is left out, not an error.
    const std::string pc = row.bytes(0);
    CatalogEntry entry{{}, row.count(1), row.bytes(2)};
    // The test also guards the copy, since pc_id has room for exactly 16 bytes.
    if (pc.size() == entry.pc_id.size()) {
      std::memcpy(entry.pc_id.data(), pc.data(), pc.size());
      catalogs.push_back(std::move(entry));
    }
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return catalogs;
}

// Reads all owner rows of the username and picks the winner here rather than in SQL, because who
// is present is known only through the callback. An empty callback counts nobody as present.
std::expected<std::optional<UserOwnerSummary>, SqliteError>
current_owner_of_user(VwbConnection& connection, std::string_view username_key,
                      std::int64_t reference_time,
                      const std::function<bool(std::int64_t)>& present) {
  auto statement = connection.bound("SELECT id, owner_key, last_seen_at, clear_due_at IS NOT NULL, "
                                    "credential_id FROM backup_owners WHERE username_key = ?1",
                                    username_key);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::optional<UserOwnerSummary> best;
  std::tuple<bool, std::int64_t, std::int64_t> best_order{};
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    const std::int64_t id = row.int64(0);
    const std::string key = row.bytes(1);
    std::int64_t seen = row.int64(2);
    const bool clear_pending = row.flag(3);
    std::optional<std::string> credential = row.optional_text(4);
    if (present && present(id)) {
      // Taking the maximum keeps a stored time that is already later than the reference time.
      seen = std::max(seen, reference_time);
    }
    // Tuples compare from left to right and true ranks above false, so a pending clear outweighs
    // recency: (true, 100, 3) beats (false, 900, 7). The id settles equal times, which makes the
    // choice independent of row order.
    const std::tuple order{clear_pending, seen, id};
    // A key shorter than 8 bytes cannot fill the prefix, so its row is passed over even when it
    // would rank first. The test for `best` lets the first usable row win without being measured
    // against the zero start value, which would outrank a negative time.
    if (key.size() >= 8 && (!best || order > best_order)) {
      UserOwnerSummary summary{std::move(credential), {}};
      std::memcpy(summary.key_prefix.data(), key.data(), summary.key_prefix.size());
      best = std::move(summary);
      best_order = order;
    }
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return best;
}

} // namespace kestrum::vwb_records
