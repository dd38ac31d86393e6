/*
 * Checks how the application secret comes into being, is stored and is used to seal texts. The
 * tests fetch a cipher from a database, seal something with it, and open the result with the same
 * cipher or with one fetched again. Opening a value that another cipher sealed shows that both
 * hold the same secret, while direct reads of the table show how many rows exist and whether they
 * changed. The later tests make threads, a lock holder and forked processes compete for the first
 * creation, which must end with one row.
 */
#include "persistence/sealing/app_secret.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;
using testing::blob_literal;
using AccountErrorKind = AccountStoreError::Kind;

// Throws instead of using ASSERT, whose bare return compiles only in functions that return void.
// GoogleTest turns the exception into a failure that carries the debug text.
ApplicationCipher cipher_of(const Database& db) {
  auto cipher = get_or_create_application_secret(db);
  if (!cipher) {
    throw std::runtime_error(error_debug(cipher.error()));
  }
  return std::move(*cipher);
}

// The result is binary and can hold zero bytes, so callers must go by its length and not treat it
// as a C string.
std::string sealed_by(const ApplicationCipher& cipher, std::string_view plaintext) {
  auto sealed = seal_secret(cipher, plaintext);
  if (!sealed) {
    throw std::runtime_error(error_debug(sealed.error()));
  }
  return std::move(*sealed);
}

// Comparing whole rows, creation time included, lets a test prove that a call left the stored
// secret untouched.
struct SecretRow {
  std::string name;
  std::string secret;
  std::int64_t created_at = 0;
  friend bool operator==(const SecretRow&, const SecretRow&) = default;
};

// The query sets no order, so comparing two results is meaningful only for the empty or single-row
// tables used here. value() throws on a failed step, so an error cannot pass for the end of the
// rows.
std::vector<SecretRow> secret_rows(Connection& connection) {
  auto statement = connection.prepare("SELECT name, secret, created_at FROM application_secrets");
  std::vector<SecretRow> rows;
  while (statement->step().value()) {
    rows.push_back({statement->read_text(0).value(), statement->read_blob(1).value(),
                    statement->read_int64(2).value()});
  }
  return rows;
}

// Reads through a connection of its own and therefore sees only what has been committed.
std::vector<SecretRow> secret_rows(const Database& db) {
  auto connection = db.open_connection();
  return secret_rows(*connection);
}

// If the value opens after all, the check fails and Storage is returned, which differs from the
// InvalidCiphertext that the callers compare with.
AccountErrorKind open_error(const ApplicationCipher& cipher, std::string_view sealed) {
  auto opened = open_sealed_secret(cipher, sealed);
  EXPECT_FALSE(opened.has_value()) << "opened " << sealed.size() << " bytes";
  return opened ? AccountErrorKind::Storage : opened.error().kind;
}

// Preparing the database creates no secret: the table is empty until the first call asks for one.
TEST(ApplicationSecret, FirstUseCreatesOneSecretThatLaterCallsReuse) {
  AccountDatabase db;
  ASSERT_TRUE(secret_rows(db.connection()).empty());
  // The database stamps with the precise wall clock; time() reads a coarse clock that may
  // lag it across a second boundary, so both bounds come from system_clock.
  const auto now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two clock readings enclose the creation. Stamps are whole seconds, so the stored time may
  // equal either bound.
  const auto started = now_seconds();
  const ApplicationCipher first = cipher_of(db.database());
  const auto rows = secret_rows(db.connection());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "application-secret-v1");
  EXPECT_EQ(rows[0].secret.size(), 32u);
  EXPECT_GE(rows[0].created_at, started);
  EXPECT_LE(rows[0].created_at, now_seconds());

  // The key itself is not compared. That the second cipher opens what the first sealed shows that
  // both calls returned the same secret.
  const std::string sealed = sealed_by(first, "link password");
  const ApplicationCipher second = cipher_of(db.database());
  EXPECT_EQ(open_sealed_secret(second, sealed).value().view(), "link password");
  EXPECT_EQ(secret_rows(db.connection()), rows);
}

// Eleven lowercase letters and the underscore at index 7 add up to the 12 characters, so no other
// character can occur: seven letters, the underscore, then four letters.
TEST(ApplicationSecret, TheConsoleCredentialIsTheInstallationsOwnAndStable) {
  AccountDatabase first_root;
  AccountDatabase second_root;
  const std::string first = console_link_credential(cipher_of(first_root.database())).value();
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[7], '_');
  EXPECT_EQ(std::ranges::count_if(first, [](char c) { return c >= 'a' && c <= 'z'; }), 11);
  // Another start over the same database gives the same text; another installation not.
  EXPECT_EQ(console_link_credential(cipher_of(first_root.database())).value(), first);
  EXPECT_NE(console_link_credential(cipher_of(second_root.database())).value(), first);
}

TEST(ApplicationSecret, SealingRoundTripsWithFixedOverheadAndFreshNonces) {
  AccountDatabase db;
  const ApplicationCipher cipher = cipher_of(db.database());
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
  // sequence passes through all 256 byte values before it repeats.
  std::string binary;
  for (int i = 0; i < 1000; ++i) {
    binary.push_back(static_cast<char>(i * 7));
  }
  // The explicit length 3 keeps the zero bytes; without it the string would end at the first one
  // and be empty.
  const std::string plaintexts[] = {"", "x", "パスワード", std::string("\0\xff\0", 3), binary};
  for (const std::string& plaintext : plaintexts) {
    const std::string once = sealed_by(cipher, plaintext);
    const std::string twice = sealed_by(cipher, plaintext);
    // The overhead does not depend on the text: an empty one seals to 28 bytes and the 1000-byte
    // one to 1028. The first 12 bytes are the nonce and the last 16 the tag.
    EXPECT_EQ(once.size(), plaintext.size() + 28);
    EXPECT_NE(once, twice);
    EXPECT_NE(once.substr(0, 12), twice.substr(0, 12)); // the nonces differ
    for (const std::string& sealed : {once, twice}) {
      auto opened = open_sealed_secret(cipher, sealed);
      ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
      EXPECT_EQ(opened->view(), plaintext);
    }
  }
}

TEST(ApplicationSecret, OpeningRefusesTamperingAndWrongLengths) {
  AccountDatabase db;
  const ApplicationCipher cipher = cipher_of(db.database());
  const std::string sealed = sealed_by(cipher, "secret");
  // Six bytes of text plus 28 give 34: the nonce in bytes 0 to 11, the ciphertext in 12 to 17 and
  // the tag in 18 to 33.
  ASSERT_EQ(sealed.size(), 34u);

  // Every single bit matters: nonce, ciphertext and tag.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    // Starts from a new copy each time, so exactly one bit differs. Bit 100, for instance, is bit
    // 4 of byte 12, the first ciphertext byte.
    std::string altered = sealed;
    altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(open_error(cipher, altered), AccountErrorKind::InvalidCiphertext) << "bit " << bit;
  }
  const std::string empty_sealed = sealed_by(cipher, "");
  // The last three values have 33, 35 and 33 bytes, more than the smallest sealed value of 28. A
  // minimum length cannot rule them out; the tag has to.
  const std::string wrong_lengths[] = {
      "",
      sealed.substr(0, 11),
      sealed.substr(0, 12),                     // a nonce alone
      empty_sealed.substr(0, 27),               // one byte short of the smallest sealed value
      sealed.substr(0, 33),                     // truncated tag
      sealed + '\0',                            // a byte appended
      sealed.substr(0, 12) + sealed.substr(13), // a ciphertext byte dropped
  };
  for (const std::string& value : wrong_lengths) {
    EXPECT_EQ(open_error(cipher, value), AccountErrorKind::InvalidCiphertext)
        << value.size() << " bytes";
  }

  // Another installation's secret does not open it.
  AccountDatabase other;
  EXPECT_EQ(open_error(cipher_of(other.database()), sealed), AccountErrorKind::InvalidCiphertext);
}

TEST(ApplicationSecret, StoredSecretMustBe32Bytes) {
  // 31 and 33 lie directly on either side of the accepted length, and 0 stores an empty blob.
  for (const std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    AccountDatabase db;
    // The row carries the name that the lookup searches for, so the call finds it and has no
    // reason to create one.
    db.exec("INSERT INTO application_secrets (name, secret, created_at) VALUES "
            "('application-secret-v1', " +
            blob_literal(std::string(size, '\x42')) + ", 5)");
    const auto before = secret_rows(db.connection());
    for (int call = 0; call < 2; ++call) { // every call fails the same way
      const auto cipher = get_or_create_application_secret(db.database());
      ASSERT_FALSE(cipher.has_value());
      EXPECT_EQ(cipher.error().kind, AccountErrorKind::InvalidStoredSecret);
    }
    // The bad row must stay as it is. Overwriting it with a new secret would leave values sealed
    // under the old one impossible to open.
    EXPECT_EQ(secret_rows(db.connection()), before);
  }
  // The same length rule holds for a key passed in directly, with no database involved.
  EXPECT_EQ(ApplicationCipher::from_key(std::string(31, 'k')).error().kind,
            AccountErrorKind::InvalidStoredSecret);
  EXPECT_TRUE(ApplicationCipher::from_key(std::string(32, 'k')).has_value());
}

// The lease form creates the secret on a new database, the opened form then finds the
// same one, and the lease keeps its lookup compiled; a bad stored secret fails alike.
TEST(ApplicationSecret, ALeaseFindsOrCreatesTheSameSecretAndKeepsItsLookup) {
  AccountDatabase db;
  // Kept beyond the first lease only to compare addresses; the statement is not used through it.
  sqlite3_stmt* lookup = nullptr;
  std::string sealed;
  {
    auto lease = db.database().lease_connection();
    ASSERT_TRUE(lease.has_value()) << error_debug(lease.error());
    const auto cipher = get_or_create_application_secret(*lease);
    ASSERT_TRUE(cipher.has_value()) << error_debug(cipher.error());
    EXPECT_EQ(secret_rows(db.connection()).size(), 1u);
    sealed = sealed_by(*cipher, "guild key");
    // With a null second argument SQLite returns the first statement that the connection still
    // holds, so a non-null result means the call left its lookup prepared.
    lookup = sqlite3_next_stmt((*lease)->native_handle(), nullptr);
    ASSERT_NE(lookup, nullptr);
  }
  EXPECT_EQ(open_sealed_secret(cipher_of(db.database()), sealed).value().view(), "guild key");
  {
    auto lease = db.database().lease_connection();
    ASSERT_TRUE(lease.has_value());
    const auto cipher = get_or_create_application_secret(*lease);
    ASSERT_TRUE(cipher.has_value()) << error_debug(cipher.error());
    EXPECT_EQ(open_sealed_secret(*cipher, sealed).value().view(), "guild key");
    // The same address under a second lease shows the same connection coming back with its
    // statement still compiled.
    EXPECT_EQ(sqlite3_next_stmt((*lease)->native_handle(), nullptr), lookup);
  }
  EXPECT_EQ(secret_rows(db.connection()).size(), 1u);

  // The table has one row, so the update needs no WHERE. The next lease must notice the new value:
  // the compiled lookup may be reused, but the secret has to be read again.
  db.exec("UPDATE application_secrets SET secret = " + blob_literal(std::string(31, 'x')));
  auto lease = db.database().lease_connection();
  ASSERT_TRUE(lease.has_value());
  const auto refused = get_or_create_application_secret(*lease);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidStoredSecret);
}

TEST(ApplicationSecret, AStoreFailureCreatesNothing) {
  AccountDatabase db;
  // A missing table has to surface as Storage and not as a bad stored secret, since no secret was
  // read.
  db.exec("DROP TABLE application_secrets");
  const auto cipher = get_or_create_application_secret(db.database());
  ASSERT_FALSE(cipher.has_value());
  EXPECT_EQ(cipher.error().kind, AccountErrorKind::Storage);
}

// Each racer seals a text with the cipher it got; with one secret, every cipher opens
// every racer's value.
void expect_one_shared_secret(const Database& db, const std::vector<std::string>& sealed) {
  // A failed ASSERT leaves only this helper and not the calling test, so callers run it as their
  // last step. The position in `sealed` must be the racer's number, because the expected text
  // contains it.
  const auto rows = secret_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  const ApplicationCipher cipher = cipher_of(db);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto opened = open_sealed_secret(cipher, sealed[i]);
    ASSERT_TRUE(opened.has_value()) << "racer " << i;
    EXPECT_EQ(opened->view(), "racer " + std::to_string(i));
  }
}

TEST(ApplicationSecret, RacingThreadsCreateOneSecret) {
  AccountDatabase db;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // The jthread destructors join at the end of this scope. Only after that may the results be
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The handle is taken before the latch, which leaves only the creation itself to be raced
        // once all eight threads have arrived.
        const Database handle = db.database();
        start.arrive_and_wait();
        auto cipher = get_or_create_application_secret(handle);
        if (!cipher) {
          failures[i] = error_debug(cipher.error());
          return;
        }
        sealed[i] = seal_secret(*cipher, "racer " + std::to_string(i)).value();
      });
    }
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  expect_one_shared_secret(db.database(), sealed);
}

// The creator that loses the race waits for the write lock and must then find the
// winner's row instead of inserting its own.
TEST(ApplicationSecret, ACreatorWaitingForTheWriteLockUsesTheRowFoundThen) {
  AccountDatabase db;
  const std::string winner(32, '\x5c');
  Connection& other = db.connection();
  // IMMEDIATE takes the write lock at once, so the creator cannot insert anything before the
  // COMMIT below.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").has_value());
  db.exec("INSERT INTO application_secrets (name, secret, created_at) VALUES "
          "('application-secret-v1', " +
          blob_literal(winner) + ", 1)");
  // Starts as an error, so the check after the join passes only if the thread has stored a cipher.
  std::expected<ApplicationCipher, AccountStoreError> cipher =
      std::unexpected(AccountStoreError::of(AccountErrorKind::InvalidAccountInput));
  std::jthread creator([&] { cipher = get_or_create_application_secret(db.database()); });
  // Long enough for the creator to miss the uncommitted row and queue for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(other.exec("COMMIT").has_value());
  // The thread writes `cipher` without a lock, so it must not be read before this join.
  creator.join();
  ASSERT_TRUE(cipher.has_value()) << error_debug(cipher.error());
  // Built from the known key, so opening the creator's value proves that it adopted the winner's
  // secret.
  const ApplicationCipher expected = ApplicationCipher::from_key(winner).value();
  EXPECT_EQ(open_sealed_secret(expected, sealed_by(*cipher, "x")).value().view(), "x");
  EXPECT_EQ(secret_rows(db.connection()).size(), 1u);
}

// The racers are separate processes. The parent never opens the raced file before the
// children are done: SQLite state must not cross a fork.
TEST(ApplicationSecret, RacingProcessesCreateOneSecret) {
  testing::ScratchDir dir;
  const std::filesystem::path path = dir.file("main.sqlite");
  {
    // The children open the file without migration, so the tables must already be in the copy. The
    // scope closes the source database before the first fork.
    AccountDatabase migrated;
    std::filesystem::copy_file(migrated.database().path(), path);
  }
  constexpr int kProcesses = 2;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<int> outputs;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(output[0]);
      // Nothing is ever written to this pipe. The read blocks while any process holds the write
      // end, so each child first closes its copy, and the parent closes its own after the last
      // fork.
      char ignored = 0;
      (void)!::read(start[0], &ignored, 1); // returns at end of file: all racers go at once
      const auto cipher = get_or_create_application_secret(Database::without_migration(path));
      if (!cipher) {
        ::_exit(2);
      }
      // The exit codes tell the stages apart: 2 means no cipher, 3 a failed seal or write. _exit
      // skips destructors and exit handlers, so a child cannot clean up what belongs to the
      // parent.
      const auto sealed = seal_secret(*cipher, "racer " + std::to_string(i));
      if (!sealed || ::write(output[1], sealed->data(), sealed->size()) !=
                         static_cast<ssize_t>(sealed->size())) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(output[1]);
    // With its copy of the write end closed, the parent sees end of file once the child exits. The
    // order of this list keeps each output matched to its racer number.
    outputs.push_back(output[0]);
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);

  std::vector<std::string> sealed;
  // The pipes are drained before waitpid, so a child can never be stuck on a full pipe while the
  // parent waits for it.
  for (const int output : outputs) {
    std::string bytes;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(output, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output);
    sealed.push_back(std::move(bytes));
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_one_shared_secret(Database::without_migration(path), sealed);
}

} // namespace
} // namespace kestrum
