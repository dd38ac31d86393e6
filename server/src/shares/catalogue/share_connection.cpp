#include "shares/catalogue/share_connection.hpp"

#include <algorithm>
#include <string>

#include <sqlite3.h>

#include "encoding/ascii_case.hpp"
#include "shares/catalogue/share_catalogue_statements.hpp"
#include "shares/catalogue/share_trigram_tokenizer.hpp"

namespace kestrum {
namespace {

using Class = ShareStorageFailureClass;

// Only the writer runs this, because changing the mode writes to the database file. WAL mode is
// stored in the file, so connections opened later find it there.
constexpr std::string_view kWriterJournalPragma = "PRAGMA journal_mode=WAL;";
// Every statement of a round keeps the pages it changes in a statement journal, which
// SQLite otherwise spills to a temporary file past 64 KiB: with 16 KiB pages that is a
// file write of most pages a round touches, many times the catalogue's own writes. In
// memory it lasts one statement only.
constexpr std::string_view kWriterPragmas = "PRAGMA synchronous=OFF;\nPRAGMA foreign_keys=ON;\n"
                                            "PRAGMA auto_vacuum=NONE;\nPRAGMA temp_store=MEMORY;";
// SQLite keeps synchronous and foreign_keys per connection and not in the file, so a reader has to
// set them again even though the writer already did.
constexpr std::string_view kReaderPragmas = "PRAGMA synchronous=OFF;\nPRAGMA foreign_keys=ON;";
// The page cache is capped per connection (readers times catalogue size would otherwise
// grow without bound); the memory map asks for SQLite's largest, which it clamps.
constexpr std::string_view kMemoryPragmas =
    "PRAGMA cache_size=-65536;\nPRAGMA mmap_size=9223372036854775807;";

// A negative cache_size counts KiB, a positive one pages: without the minus sign 65536 would mean
// 1 GiB at 16 KiB a page instead of 64 MiB.
static_assert(kShareConnectionCacheKiB == 65536, "kMemoryPragmas spells the cache size out");

constexpr std::string_view kNewPagesPragma = "PRAGMA page_size=16384;";
// SQLite ignores, without an error, a page size that is not a power of two from 512 to 65536, so a
// new value has to stay within that rule.
static_assert(kSharePageBytes == 16384, "kNewPagesPragma spells the page size out");

// Reads one pragma's single value with `read` (a Statement reader of column 0).
template <class Read>
auto read_pragma(Connection& connection, std::string_view sql, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  // The statement ends with this call, so what `read` returns must not point into it. Its error
  // type has to be SqliteError too, as the two early returns convert to the same result.
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  return read(*statement);
}

std::expected<std::int64_t, SqliteError> read_int_pragma(Connection& connection,
                                                         std::string_view sql) {
  return read_pragma(connection, sql, [](Statement& s) { return s.read_int64(0); });
}

} // namespace

// The closed check and the count happen under one lock, so an opening either is counted before
// mark_closed or is refused after it. Each true result needs exactly one release, which
// TrackerPlace gives.
bool ShareConnectionTracker::try_open() {
  const std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  ++open_;
  return true;
}

void ShareConnectionTracker::release() noexcept {
  const std::lock_guard lock(mutex_);
  // The count is unsigned: going below zero would wrap it to 2^64 - 1 and leave
  // wait_until_all_closed blocked.
  if (open_ > 0) {
    --open_;
  }
  if (open_ == 0) {
    all_closed_.notify_all();
  }
}

// Leaves open connections alone and only stops new ones. It has to come before
// wait_until_all_closed, or a connection could still open after the wait has returned.
void ShareConnectionTracker::mark_closed() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ShareConnectionTracker::is_closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

// A snapshot: other threads may change the count as soon as the lock is released.
std::uint64_t ShareConnectionTracker::open_count() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

void ShareConnectionTracker::wait_until_all_closed() {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when nothing is open and absorbs spurious wakeups. There is no
  // timeout, so a thread that still holds a ShareConnection itself would wait forever.
  all_closed_.wait(lock, [this] { return open_ == 0; });
}

std::expected<ShareConnection, ShareError>
open_share_connection(const std::filesystem::path& path, ShareConnectionRole role,
                      const std::shared_ptr<ShareConnectionTracker>& tracker,
                      ShareStorageHealth& health) {
  // Counted before the file is touched, so a close that starts during the opening waits for this
  // connection as well.
  if (!tracker->try_open()) {
    return std::unexpected(ShareError(ShareError::Kind::StorageClosed));
  }
  // From here the place owns the count, and any failed return gives it back. It is declared before
  // the connection, so on such a return the handle closes first and the count drops afterwards.
  ShareConnection::TrackerPlace place(tracker);
  const int flags =
      (role == ShareConnectionRole::Reader ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
      SQLITE_OPEN_NOMUTEX;
  auto connection = Connection::open(path, flags);
  if (!connection) {
    const std::string_view step =
        role == ShareConnectionRole::Reader ? "open-reader" : "open-writer";
    return std::unexpected(health.fail(share_sqlite_failure(step, connection.error(), Class::Io)));
  }
  // FTS5 tokenizers belong to one connection and are not stored in the file. Readers need it as
  // much as the writer: without it a statement on share_words fails on that connection.
  if (auto registered = register_share_trigram_tokenizer(*connection); !registered) {
    return std::unexpected(
        health.fail(share_sqlite_failure("register-tokenizer", registered.error(), Class::Io)));
  }
  return ShareConnection(std::move(place), std::move(*connection), role);
}

// Has to run before configure_share_pragmas: switching to WAL writes the first page, and SQLite
// does not change the page size of a database in WAL mode.
std::expected<void, ShareStepFailure> configure_new_share_pages(ShareConnection& share,
                                                                ShareStorageHealth& health) {
  if (auto set = share.connection().exec(kNewPagesPragma); !set) {
    return std::unexpected(
        health.fail(share_sqlite_failure("configure-page-size", set.error(), Class::Io)));
  }
  return {};
}

std::expected<void, ShareStepFailure> configure_share_pragmas(ShareConnection& share,
                                                              ShareStorageHealth& health) {
  Connection& connection = share.connection();
  const bool writer = share.role() == ShareConnectionRole::Writer;
  if (writer) {
    if (auto set = connection.exec(kWriterJournalPragma); !set) {
      return std::unexpected(
          health.fail(share_sqlite_failure("configure-journal-mode", set.error(), Class::Io)));
    }
  }
  if (auto set = connection.exec(writer ? kWriterPragmas : kReaderPragmas); !set) {
    return std::unexpected(
        health.fail(share_sqlite_failure("configure-connection-pragmas", set.error(), Class::Io)));
  }
  // The read-back below does not cover these two; a clamped memory map is no failure.
  if (auto set = connection.exec(kMemoryPragmas); !set) {
    return std::unexpected(
        health.fail(share_sqlite_failure("configure-memory-cache", set.error(), Class::Io)));
  }

  const auto journal_mode =
      read_pragma(connection, "PRAGMA journal_mode", [](Statement& s) { return s.read_text(0); });
  if (!journal_mode) {
    return std::unexpected(health.fail(
        share_sqlite_failure("verify-journal-mode", journal_mode.error(), Class::Schema)));
  }
  const auto synchronous = read_int_pragma(connection, "PRAGMA synchronous");
  if (!synchronous) {
    return std::unexpected(health.fail(
        share_sqlite_failure("verify-synchronous", synchronous.error(), Class::Schema)));
  }
  const auto foreign_keys = read_int_pragma(connection, "PRAGMA foreign_keys");
  if (!foreign_keys) {
    return std::unexpected(health.fail(
        share_sqlite_failure("verify-foreign-keys", foreign_keys.error(), Class::Schema)));
  }
  const auto auto_vacuum = read_int_pragma(connection, "PRAGMA auto_vacuum");
  if (!auto_vacuum) {
    return std::unexpected(health.fail(
        share_sqlite_failure("verify-auto-vacuum", auto_vacuum.error(), Class::Schema)));
  }
  // SQLite reports synchronous as a number: OFF is 0, NORMAL 1, FULL 2. A connection left at the
  // usual default of FULL would read 2 and be refused here.
  if (!encoding::ascii_iequals(*journal_mode, "wal") || *synchronous != 0 || *foreign_keys != 1 ||
      *auto_vacuum != 0) {
    return std::unexpected(health.fail(share_check_failure("verify-pragmas", Class::Schema)));
  }
  return {};
}

// Expects a catalogue without these tables: the CREATE statements have no IF NOT EXISTS, so a
// second run fails in the script and changes nothing. Tables, version and metadata row become
// visible together at the commit, so verify_share_schema cannot meet a half-made schema.
std::expected<void, ShareStepFailure> create_share_schema(ShareConnection& share,
                                                          const ShareSchemaDescriptor& schema,
                                                          ShareStorageHealth& health) {
  Connection& connection = share.connection();
  // A deferred transaction takes no write lock yet. If another connection holds it, the failure
  // therefore appears at "create-schema" and not at the begin.
  auto transaction = Transaction::deferred(connection);
  if (!transaction) {
    return std::unexpected(health.fail(
        share_sqlite_failure("begin-schema-transaction", transaction.error(), Class::Transaction)));
  }
  // Any return before the commit rolls the transaction back.
  if (auto created = connection.exec(schema.schema_script); !created) {
    return std::unexpected(
        health.fail(share_sqlite_failure("create-schema", created.error(), Class::Schema)));
  }
  if (auto created = connection.exec(kCreateShareCounts); !created) {
    return std::unexpected(
        health.fail(share_sqlite_failure("create-share-counts", created.error(), Class::Schema)));
  }
  if (auto created = connection.exec(kCreateShareIndexBacklog); !created) {
    return std::unexpected(health.fail(
        share_sqlite_failure("create-share-index-backlog", created.error(), Class::Schema)));
  }
  // Needs the tokenizer that open_share_connection registered on this same connection, since the
  // table's definition names it.
  if (auto created = connection.exec(kCreateShareWords); !created) {
    return std::unexpected(
        health.fail(share_sqlite_failure("create-share-words", created.error(), Class::Schema)));
  }
  const std::string set_version = "PRAGMA user_version=" + std::to_string(schema.schema_version);
  if (auto written = connection.exec(set_version); !written) {
    return std::unexpected(
        health.fail(share_sqlite_failure("write-schema-version", written.error(), Class::Schema)));
  }
  // A view of the descriptor's bytes, not a copy. It is bound as a blob because the column's CHECK
  // refuses text, even text of 32 bytes.
  const std::string_view digest(reinterpret_cast<const char*>(schema.fingerprint.data()),
                                schema.fingerprint.size());
  if (auto inserted = execute(connection, schema.insert_metadata,
                              static_cast<std::int64_t>(schema.schema_version), as_blob(digest));
      !inserted) {
    return std::unexpected(health.fail(
        share_sqlite_failure("insert-schema-metadata", inserted.error(), Class::Schema)));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(health.fail(
        share_sqlite_failure("commit-schema-transaction", committed.error(), Class::Commit)));
  }
  return {};
}

// Compares what was recorded when the catalogue was made, once in the database header and once in
// the metadata row; it does not look at the tables themselves.
std::expected<void, ShareStepFailure> verify_share_schema(ShareConnection& share,
                                                          const ShareSchemaDescriptor& schema,
                                                          ShareStorageHealth& health) {
  Connection& connection = share.connection();
  const auto user_version = read_int_pragma(connection, "PRAGMA user_version");
  if (!user_version) {
    return std::unexpected(health.fail(
        share_sqlite_failure("read-schema-version", user_version.error(), Class::Schema)));
  }
  // A database whose version was never set reads 0, so one without this schema stops here, before
  // the query on a metadata table it may not have.
  if (*user_version != static_cast<std::int64_t>(schema.schema_version)) {
    return std::unexpected(
        health.fail(share_check_failure("validate-schema-version", Class::Schema)));
  }
  const ShareStepFailure mismatch = share_check_failure("validate-schema-metadata", Class::Schema);
  auto statement = connection.prepare(schema.select_metadata);
  if (!statement) {
    return std::unexpected(health.fail(
        share_sqlite_failure("prepare-schema-metadata", statement.error(), Class::Schema)));
  }
  const auto first = statement->step();
  if (!first) {
    return std::unexpected(
        health.fail(share_sqlite_failure("read-schema-metadata", first.error(), Class::Schema)));
  }
  if (!*first) {
    return std::unexpected(health.fail(mismatch));
  }
  // The columns are read before the second step, which moves the statement off this row.
  const auto singleton = statement->read_int64(0);
  const auto version = statement->read_int64(1);
  const auto digest = statement->read_blob(2);
  // An entry is null where its column was read, so the first failure in column order is the one
  // reported.
  for (const SqliteError* error :
       {singleton ? nullptr : &singleton.error(), version ? nullptr : &version.error(),
        digest ? nullptr : &digest.error()}) {
    if (error != nullptr) {
      return std::unexpected(
          health.fail(share_sqlite_failure("decode-schema-metadata", *error, Class::Schema)));
    }
  }
  // Looks for a surplus row; finding one is a mismatch, judged below with the values.
  const auto second = statement->step();
  if (!second) {
    return std::unexpected(
        health.fail(share_sqlite_failure("read-schema-metadata", second.error(), Class::Schema)));
  }
  // The size is compared first, so std::equal never runs past the fingerprint. The cast matters
  // where char is signed: a stored byte 0xC8 would be -56 there and never equal the expected 200.
  const bool digest_matches = digest->size() == schema.fingerprint.size() &&
                              std::equal(digest->begin(), digest->end(), schema.fingerprint.begin(),
                                         [](char byte, std::uint8_t expected) {
                                           return static_cast<unsigned char>(byte) == expected;
                                         });
  // user_version already matched the descriptor, so equality with it ties the row's version to the
  // descriptor too.
  if (*second || *singleton != 1 || *version != *user_version || !digest_matches) {
    return std::unexpected(health.fail(mismatch));
  }
  return {};
}

// Reads through the whole database, so its time grows with the catalogue. Unlike integrity_check,
// SQLite's quick_check does not compare index contents with their tables.
std::expected<void, ShareStepFailure> run_share_quick_check(ShareConnection& share,
                                                            ShareStorageHealth& health) {
  auto statement = share.connection().prepare("PRAGMA quick_check");
  if (!statement) {
    return std::unexpected(health.fail(
        share_sqlite_failure("prepare-quick-check", statement.error(), Class::Integrity)));
  }
  const ShareStepFailure failed = share_check_failure("validate-quick-check", Class::Integrity);
  const auto first = statement->step();
  if (!first) {
    return std::unexpected(
        health.fail(share_sqlite_failure("read-quick-check", first.error(), Class::Integrity)));
  }
  if (!*first) {
    return std::unexpected(health.fail(failed));
  }
  const auto text = statement->read_text(0);
  if (!text) {
    return std::unexpected(
        health.fail(share_sqlite_failure("decode-quick-check", text.error(), Class::Integrity)));
  }
  const auto second = statement->step();
  if (!second) {
    return std::unexpected(
        health.fail(share_sqlite_failure("read-quick-check", second.error(), Class::Integrity)));
  }
  // A damaged database gives rows that describe the problems, so its first text is not "ok". The
  // failure carries only the step and class, not that text.
  if (*second || *text != "ok") {
    return std::unexpected(health.fail(failed));
  }
  return {};
}

} // namespace kestrum
