// Opening the share catalogue on real files (new, reused, refused), its sticky health,
// and the pool of reader connections with close.

#include "shares/catalogue/share_storage.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_trigram_tokenizer.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Class = ShareStorageFailureClass;

// Changes the file through a connection of its own, which is closed on return. The tokenizer has
// to be registered on every connection that works with the word index, since SQLite keeps
// tokenizers per connection. Without the create flag a wrong path fails instead of making an empty
// database.
void run_sql(const fs::path& path, std::string_view sql) {
  auto connection = Connection::open(path, SQLITE_OPEN_READWRITE).value();
  ASSERT_TRUE(register_share_trigram_tokenizer(connection));
  ASSERT_TRUE(connection.exec(sql)) << sql;
}

ShareError storage_error(std::string_view step, Class failure_class) {
  return ShareError(ShareStepFailure{step, failure_class});
}

TEST(ShareStorageOpen, CreatesAFreshCatalogueAndReusesIt) {
  testing::ScratchDir dir;
  const fs::path path = dir.file("shares.sqlite");
  {
    // The scope ends the first storage before the second open, so the second one finds a finished
    // file and not one still in use.
    auto storage = open_share_storage(path);
    ASSERT_TRUE(storage) << error_debug(storage.error());
    EXPECT_EQ(storage->open_connections(), 0U) << "no connection stays open";
  }
  // Reads the schema through a plain read-only connection, so the comparison does not depend on
  // the storage being tested. Ordering by name keeps the two lists comparable.
  auto schema_of = [&path] {
    auto connection = Connection::open(path, SQLITE_OPEN_READONLY).value();
    std::vector<std::string> sql;
    auto statement = connection.prepare("SELECT sql FROM sqlite_master ORDER BY name").value();
    while (statement.step().value()) {
      // SQLite stores no SQL text for an index it creates itself, such as the share_counts key. It
      // is listed as an empty string so that it still counts: 5 + 6 + 1 + 1 + 3 objects and the
      // version make 17.
      sql.push_back(statement.read_optional_text(0).value().value_or(""));
    }
    sql.push_back(std::to_string(query_int64(connection, "PRAGMA user_version").value()));
    return sql;
  };
  const std::vector<std::string> created = schema_of();
  EXPECT_EQ(created.size(), 17U) << "five tables, six indexes, the share_counts key, the word "
                                    "index and its three tables, the version";

  // A second open takes the existing-database route and changes nothing.
  auto reopened = open_share_storage(path);
  ASSERT_TRUE(reopened) << error_debug(reopened.error());
  EXPECT_EQ(schema_of(), created);
  // A reader is taken as well, since opening the storage leaves no connection behind and borrowing
  // one is a separate step that can fail.
  auto reader = reopened->reader();
  ASSERT_TRUE(reader) << error_debug(reader.error());
}

// A new catalogue gets the large pages; one made with SQLite's default pages (as every
// catalogue was before) still opens, keeps its pages and finds what its word index holds.
TEST(ShareStorageOpen, KeepsThePagesACatalogueWasMadeWith) {
  struct Case {
    std::string what;
    std::string sql; // run on the fresh catalogue before it is opened again
    std::int64_t page_bytes;
  };
  // SQLite does not change the page size of a database in WAL mode, so the second case leaves WAL,
  // lets VACUUM rebuild the file with the new size and then returns to WAL, without which the open
  // would refuse it. The pgsz entry is the word index's own leaf size, which has to fit into the
  // smaller page.
  const Case cases[] = {
      {"a new catalogue", "", kSharePageBytes},
      {"one made with 4096-byte pages",
       "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; PRAGMA journal_mode=WAL; "
       "UPDATE share_words_config SET v = 4000 WHERE k = 'pgsz'",
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    const fs::path path = dir.file("shares.sqlite");
    ASSERT_TRUE(open_share_storage(path));
    if (!c.sql.empty()) {
      run_sql(path, c.sql);
    }
    // This second open is the one under test: it must accept the file with whatever page size it
    // has.
    auto storage = open_share_storage(path);
    ASSERT_TRUE(storage) << error_debug(storage.error());
    // The rows are written after the open, so the word index is exercised with the pages the file
    // has now. Its rowid is the share's created_sequence, which ties a match back to its row in
    // shares.
    run_sql(path, "INSERT INTO share_sessions (session_key, session_instance, session_generation, "
                  "owner_key) VALUES (1, x'01', x'0000000000000001', x'02'); "
                  "INSERT INTO shares (session_key, filename_hash, filename, size, media_class) "
                  "VALUES (1, 7, 'C:\\music\\blur - song 0000001.mp3', 1, 0); "
                  "INSERT INTO share_words (rowid, filename) SELECT created_sequence, filename "
                  "FROM shares");
    auto reader = storage->reader();
    ASSERT_TRUE(reader) << error_debug(reader.error());
    auto connection = Connection::open(path, SQLITE_OPEN_READONLY).value();
    // This connection was opened outside the storage, so it needs the tokenizer before MATCH can
    // be used.
    ASSERT_TRUE(register_share_trigram_tokenizer(connection));
    const auto page_bytes = query_int64(connection, "PRAGMA page_size");
    ASSERT_TRUE(page_bytes) << page_bytes.error().message;
    EXPECT_EQ(*page_bytes, c.page_bytes);
    // The word is three characters long, the length of one trigram, and is found inside "song"
    // rather than as a whole word.
    const auto found = query_int64(
        connection, "SELECT count(*) FROM share_words WHERE share_words MATCH 'son'");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, 1);
  }
}

TEST(ShareStorageOpen, RefusesWhatIsNotItsCatalogue) {
  struct Refusal {
    std::string what;
    std::string file_name;
    std::string sql; // run on a fresh catalogue before it is opened again
    ShareError error;
  };
  // 64 hex digits make a 32-byte blob, the length of a real SHA-256 value, so this row differs in
  // the digest's value and not in its size.
  const std::string digest(64, 'a');
  // Each row gives one defect and the step that must report it. The two-row case rebuilds the
  // metadata table without its constraints, since it needs the same row stored twice.
  const Refusal refusals[] = {
      {"a name that differs only in case", "Shares.sqlite", "",
       storage_error("validate-database-path", Class::Schema)},
      {"another schema digest", "shares.sqlite",
       "UPDATE share_schema_metadata SET schema_sha256 = x'" + digest + "'",
       storage_error("validate-schema-metadata", Class::Schema)},
      {"two metadata rows", "shares.sqlite",
       "CREATE TABLE copied AS SELECT * FROM share_schema_metadata; DROP TABLE "
       "share_schema_metadata; CREATE TABLE share_schema_metadata (singleton_id INTEGER, "
       "schema_version INTEGER, schema_sha256 BLOB); INSERT INTO share_schema_metadata SELECT * "
       "FROM copied; INSERT INTO share_schema_metadata SELECT * FROM copied; DROP TABLE copied",
       storage_error("validate-schema-metadata", Class::Schema)},
      {"user_version 13", "shares.sqlite", "PRAGMA user_version=13",
       storage_error("validate-schema-version", Class::Schema)},
      {"a rollback journal", "shares.sqlite", "PRAGMA journal_mode=DELETE",
       storage_error("verify-pragmas", Class::Schema)},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    testing::ScratchDir dir;
    const fs::path path = dir.file(refusal.file_name);
    // With no SQL to run, no catalogue is made beforehand, so the misnamed case is refused for its
    // name while no such file exists.
    if (!refusal.sql.empty()) {
      ASSERT_TRUE(open_share_storage(path));
      run_sql(path, refusal.sql);
    }
    auto opened = open_share_storage(path);
    ASSERT_FALSE(opened);
    // The step is compared along with the class, since all these refusals share the Schema class
    // and only the step tells them apart.
    EXPECT_EQ(opened.error(), refusal.error) << error_debug(opened.error());
  }
}

TEST(ShareStorageOpen, RefusesAPathThatIsNoFile) {
  testing::ScratchDir dir;
  // A directory under the right name passes the name check and fails only when the file itself is
  // inspected.
  fs::create_directory(dir.file("shares.sqlite"));
  auto as_directory = open_share_storage(dir.file("shares.sqlite"));
  ASSERT_FALSE(as_directory);
  EXPECT_EQ(as_directory.error(), storage_error("inspect-database", Class::Io));

  // Here the parent directory is missing, which is reported under a step of its own, before the
  // database is looked at.
  auto no_directory = open_share_storage(dir.file("missing") / "shares.sqlite");
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error(), storage_error("inspect-generation-directory", Class::Io));
}

TEST(ShareStorageHealth, KeepsTheFirstFailureClass) {
  testing::ScratchDir dir;
  const fs::path path = dir.file("shares.sqlite");
  auto storage = open_share_storage(path);
  ASSERT_TRUE(storage);
  // A new reader checks the schema again and records the schema class.
  run_sql(path, "PRAGMA user_version=13");
  auto refused = storage->reader();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), storage_error("validate-schema-version", Class::Schema));

  // A later Io record must not replace the Schema class that came first.
  storage->health()->record(Class::Io);
  // The file is put right again, so the refusals that follow can only come from the remembered
  // failure and not from a new schema check.
  run_sql(path, "PRAGMA user_version=14");
  // The step names the health check, while the class is still that of the first failure. Reader
  // and writer both have to pass this check.
  const ShareError healthy_check = storage_error("ensure-share-storage-healthy", Class::Schema);
  auto reader = storage->reader();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), healthy_check);
  auto writer = storage->writer();
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), healthy_check);
}

// A round's statements run inside one transaction, and a statement that fails must leave
// what the round wrote before it as it was. The writer keeps that statement journal in
// memory; a failed update across many full pages (far past SQLite's 64 KiB spill) must
// still be undone page for page while the transaction goes on.
TEST(ShareStorageWriter, UndoesAFailedStatementInsideItsTransaction) {
  testing::ScratchDir dir;
  auto storage = open_share_storage(dir.file("shares.sqlite")).value();
  auto writer = storage.writer().value();
  Connection& connection = writer.connection();
  // Must match the 4000 written into the SQL below, both as the number of rows and as the row that
  // fails.
  constexpr int kRows = 4000;
  // Row i gets size i and, in an empty table, created_sequence i. The names are padded to 40
  // digits so that the rows fill many pages.
  ASSERT_TRUE(connection.exec(
      "INSERT INTO share_sessions (session_key, session_instance, session_generation, "
      "owner_key) VALUES (1, x'01', x'0000000000000001', x'02'); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO shares (session_key, filename_hash, filename, size, media_class) "
      "SELECT 1, i, printf('C:\\music\\blur\\%040d.mp3', i), i, 0 FROM n"));
  const std::string_view kSum = "SELECT sum(size) FROM shares";
  const std::int64_t stored = query_int64(connection, kSum).value();

  ASSERT_TRUE(connection.exec("BEGIN"));
  // Written before the failing statement in the same transaction: doubling sizes 1 to 10 adds 55,
  // which must survive.
  ASSERT_TRUE(connection.exec("UPDATE shares SET size = size * 2 WHERE created_sequence <= 10"));
  // Every row is rewritten in created_sequence order until the last one fails its check.
  EXPECT_FALSE(connection.exec("UPDATE shares SET size = CASE WHEN created_sequence = 4000 THEN "
                               "-1 ELSE size + 1000 END"));
  // Succeeds only as part of the running transaction and adds 11. Had the failure ended the
  // transaction, the COMMIT after it would fail too.
  ASSERT_TRUE(connection.exec("UPDATE shares SET size = size * 2 WHERE created_sequence = 11"));
  ASSERT_TRUE(connection.exec("COMMIT"));

  // The sizes 1 to 4000 sum to 8002000, and 55 + 11 makes 8002066. Any page not restored would
  // leave extra thousands in the sum.
  EXPECT_EQ(query_int64(connection, kSum).value(), stored + 55 + 11);
  EXPECT_EQ(query_int64(connection, "SELECT count(*) FROM shares").value(), kRows);
  auto reader = storage.reader().value();
  // The check runs on another connection, so it sees the committed database and not the writer's
  // cache. A single row reading ok means no damage was found.
  auto check = reader.connection().connection().prepare("PRAGMA quick_check").value();
  ASSERT_TRUE(check.step().value());
  EXPECT_EQ(check.read_text(0).value(), "ok");
}

// The native handle serves as the identity of a connection, which shows whether the pool lent the
// same one again.
sqlite3* handle_of(ShareReader& reader) {
  return reader.connection().connection().native_handle();
}

TEST(ShareStoragePool, LendsTheLastReturnedReaderFirst) {
  testing::ScratchDir dir;
  auto storage = open_share_storage(dir.file("shares.sqlite")).value();
  // Kept outside the inner scope because the handles are compared after the readers have gone
  // back.
  std::vector<sqlite3*> handles;
  {
    std::vector<ShareReader> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(storage.reader().value());
      handles.push_back(handle_of(readers.back()));
    }
    EXPECT_EQ(storage.open_connections(), 3U);
    EXPECT_EQ(storage.idle_readers(), 0U);
  } // dropped in order: 0, 1, 2
  EXPECT_EQ(storage.idle_readers(), 3U);
  auto next = storage.reader().value();
  // The last reader returned is lent first, so the expected handle is the third one and not the
  // first.
  EXPECT_EQ(handle_of(next), handles[2]);
  EXPECT_EQ(storage.idle_readers(), 2U);
}

TEST(ShareStoragePool, KeepsAtMostSixteenIdleReaders) {
  testing::ScratchDir dir;
  auto storage = open_share_storage(dir.file("shares.sqlite")).value();
  {
    std::vector<ShareReader> readers;
    // Borrows 17 readers at once. The limit applies to idle readers only, so all of them open
    // without waiting.
    for (std::size_t i = 0; i < kShareIdleReaderLimit + 1; ++i) {
      readers.push_back(storage.reader().value());
    }
    EXPECT_EQ(storage.open_connections(), kShareIdleReaderLimit + 1);
  }
  EXPECT_EQ(storage.idle_readers(), kShareIdleReaderLimit);
  // The seventeenth is closed on return instead of being kept, so open and idle counts meet at 16.
  EXPECT_EQ(storage.open_connections(), kShareIdleReaderLimit) << "the extra reader was closed";
}

TEST(ShareStoragePool, CloseWaitsForTheLastReaderInUse) {
  testing::ScratchDir dir;
  auto storage = open_share_storage(dir.file("shares.sqlite")).value();
  { auto idle = storage.reader().value(); }
  // Takes the reader that was just returned, so close meets one reader and one writer in use.
  auto in_use = storage.reader().value();
  auto writer = storage.writer().value();

  // Written by the closing thread and read by this one, hence atomic.
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    storage.close();
    closed = true;
  });
  // Once close has begun, no connection opens any more; it cannot have returned while
  // connections are in use.
  while (storage.reader().has_value()) {
    // Each pass borrows a reader and gives it back when the condition has been evaluated, so the
    // loop itself never keeps close waiting.
    std::this_thread::yield();
  }
  EXPECT_EQ(storage.reader().error(), ShareError(ShareError::Kind::StorageClosed));
  EXPECT_FALSE(closed.load());
  { ShareConnection gone = std::move(writer); }
  // The writer is gone but the reader remains. Close has to count both kinds of connection, and
  // one release out of two is not enough.
  EXPECT_FALSE(closed.load());
  { ShareReader gone = std::move(in_use); }
  // Returns only when close does, so if the last reader's return failed to wake close, the test
  // would hang here instead of failing.
  closing.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(storage.open_connections(), 0U);
  EXPECT_EQ(storage.idle_readers(), 0U) << "a reader dropped after close does not return";
}

} // namespace
} // namespace kestrum
