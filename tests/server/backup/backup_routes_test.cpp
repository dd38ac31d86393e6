// The backup and restore routes over a data root with a migrated main store, the upload
// fed by a scripted body stream.

#include "backup/backup_routes.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backup/backup_work_lock.hpp"
#include "backup/main_restore.hpp"
#include "backup/restore_upload.hpp"
#include "server/backup/backup_fixture.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Hands out the scripted chunks, then the end of the body (or an error: the peer went).
// With a `watched` file, it also counts the reads at which that file did not yet hold
// every byte handed out before.
class ScriptedBody final : public AdminRequestBodyStream {
public:
  // `chunks` must hold no empty string: read_some would return 0 for it, which the reader takes as
  // the end of the body.
  ScriptedBody(std::vector<std::string> chunks, bool ends_with_error,
               std::optional<fs::path> watched = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), error_(ends_with_error),
        watched_(std::move(watched)) {}

  [[nodiscard]] std::size_t reads_ahead_of_the_file() const { return reads_ahead_; }

  // Gives at most one chunk per read. What does not fit stays at the front for the next call, so a
  // 7-byte chunk read into 4 bytes comes out as 4 and then 3.
  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>>
  read_some(std::span<char> into) override {
    // The first read is skipped because the file need not exist yet. Later, a missing file counts
    // as behind too: file_size then returns the largest value of its type, which does not equal
    // `handed_`.
    if (watched_ && handed_ != 0) {
      std::error_code ignored;
      if (fs::file_size(*watched_, ignored) != handed_) {
        ++reads_ahead_;
      }
    }
    if (chunks_.empty()) {
      if (error_) {
        co_return std::unexpected(boost::asio::error::connection_reset);
      }
      co_return std::size_t{0};
    }
    std::string& chunk = chunks_.front();
    const std::size_t take = std::min(chunk.size(), into.size());
    std::memcpy(into.data(), chunk.data(), take);
    chunk.erase(0, take);
    if (chunk.empty()) {
      chunks_.pop_front();
    }
    handed_ += take;
    co_return take;
  }

private:
  std::deque<std::string> chunks_;
  bool error_;
  std::optional<fs::path> watched_;
  // Grows after the check in read_some, so the file is compared with what earlier reads gave out,
  // not with the current one.
  std::size_t handed_ = 0;
  std::size_t reads_ahead_ = 0;
};

// `bytes` cut into pieces of `size`.
std::vector<std::string> pieces(const std::string& bytes, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    // substr stops at the end of the string, so the last piece may be shorter: 10 bytes cut by 4
    // give 4, 4 and 2. Empty input gives no pieces, and `size` must not be 0 or the loop would not
    // advance.
    out.push_back(bytes.substr(at, size));
  }
  return out;
}

class BackupRoutesTest : public ::testing::Test {
protected:
  BackupRoutesTest()
      : router_(backup_restore_routes(BackupRouteState{data_.state(), &pool_})) {}

  // Hands the request straight to the router and runs the handler to its end on `io_`. Passing
  // nullopt as `admin` sends it unauthenticated.
  AdminResponse call(std::string method, std::string path, std::string body = {},
                     std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{"root", {}}) {
    AdminRequest request = testing::admin_request({.method = std::move(method),
                                                   .path = std::move(path),
                                                   .body = std::move(body),
                                                   .admin = std::move(admin)});
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  AdminResponse upload(std::optional<std::string> length, std::vector<std::string> chunks,
                       bool ends_with_error = false) {
    ScriptedBody body(std::move(chunks), ends_with_error);
    return upload(std::move(length), body);
  }

  // The declared length is independent of what the body yields, so a test can make the two
  // disagree; nullopt leaves the header out.
  AdminResponse upload(std::optional<std::string> length, ScriptedBody& body) {
    AdminRequest request;
    request.method = "PUT";
    request.path = "/api/v1/admin/restore/file";
    if (length) {
      request.headers.set("content-length", *length);
    }
    // The request holds a plain pointer. That works because run_coro returns after the handler has
    // finished, while `body` is still alive in the caller.
    request.body_stream = &body;
    request.admin = AuthenticatedAdmin{};
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  // Uses a real generation so that the bytes pass the restore checks. Its files stay in the
  // backups folder, which leaves the state folder untouched for the tests that list it.
  std::string generation_bytes() {
    const BackupManifest made = data_.generation("manual");
    return testing::read_file(data_.backups() / made.database_file);
  }

  // The router is built from the state of `data_` and the address of `pool_`, so both must be
  // declared before it; destruction in reverse order then removes the router first.
  testing::BackupDataRoot data_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  AdminRouter router_;
};

TEST_F(BackupRoutesTest, SettingsAndARunListTheGenerations) {
  const AdminResponse empty = call("GET", "/api/v1/admin/settings/backup");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"revision":1,"retentionDays":90,"generations":[]})");

  const AdminResponse ran = call("POST", "/api/v1/admin/backup/run", "ignored");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_NE(ran.body.find(R"("generations":[{"fileName":"main-manual-)"), std::string::npos);
  // No account was added, hence 0. The closing brace in the pattern also pins the count as the
  // last member of the entry.
  EXPECT_NE(ran.body.find(R"("registeredUsers":0})"), std::string::npos) << ran.body;
  // The newest audit row must carry the name of the administrator that call() sends by default.
  EXPECT_EQ(testing::text(data_.db(), "SELECT actor FROM audit_events ORDER BY rowid DESC LIMIT 1"),
            "root");
}

TEST_F(BackupRoutesTest, WritesWithoutAnAdministratorAre401) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/admin/backup/run"},
           {"POST", "/api/v1/admin/restore/generation"},
           {"PUT", "/api/v1/admin/restore/file"},
       }) {
    const AdminResponse answer = call(method, path, R"({"fileName":"a.sqlite"})", std::nullopt);
    EXPECT_EQ(answer.status, 401u) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
  // The refused run must stop before it creates the backups folder.
  EXPECT_FALSE(fs::exists(data_.backups()));
}

TEST_F(BackupRoutesTest, RestoringAGenerationChecksItsName) {
  const BackupManifest made = data_.generation("manual");
  // A name that is not bare is refused as a name, a bare name without a generation as a database,
  // and an unknown member as a 422 whose body is not compared.
  for (const auto& [body, status, answer] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {R"({"fileName":"../main.sqlite"})", 400, R"({"error":"invalid_restore_generation"})"},
           {R"({"fileName":"a.sqlite.json"})", 400, R"({"error":"invalid_restore_generation"})"},
           {R"({"fileName":"main-manual-1.sqlite"})", 400, R"({"error":"invalid_restore_database"})"},
           {R"({"fileName":"a.sqlite","x":1})", 422, ""},
       }) {
    const AdminResponse got = call("POST", "/api/v1/admin/restore/generation", body);
    EXPECT_EQ(got.status, status) << body;
    if (!answer.empty()) {
      EXPECT_EQ(got.body, answer) << body;
    }
  }
  EXPECT_FALSE(fs::exists(pending_restore_path(data_.root())));

  const AdminResponse staged = call("POST", "/api/v1/admin/restore/generation",
                                    R"({"fileName":")" + made.database_file + R"("})");
  EXPECT_EQ(staged.status, 200u);
  EXPECT_EQ(staged.body, R"({"restartRequired":true,"auditWarning":false})");
  EXPECT_TRUE(fs::exists(pending_restore_path(data_.root())));
}

TEST_F(BackupRoutesTest, AnUploadIsStagedAndItsFileRemoved) {
  // Cut by 7, the 100-byte SQLite header needs 15 pieces, since 14 hold only 98 bytes.
  const std::string bytes = generation_bytes();
  // Pages of a few bytes, so the header arrives split over many chunks.
  const AdminResponse staged = upload(std::to_string(bytes.size()), pieces(bytes, 7));
  ASSERT_EQ(staged.status, 200u) << staged.body;
  EXPECT_EQ(staged.body, R"({"restartRequired":true,"auditWarning":false})");
  // Comparing the whole folder shows that the upload's working file is gone as well as that the
  // staged one is there.
  EXPECT_EQ(testing::folder_names(data_.state_folder()),
            std::set<std::string>{"pending-restore.sqlite"});
  EXPECT_EQ(testing::read_file(pending_restore_path(data_.root())).size(), bytes.size());
}

// Memory stays bounded whatever the size: each chunk is in the upload file before the
// route asks for the next one, so the body is never held whole.
TEST_F(BackupRoutesTest, AnUploadIsWrittenToItsFileAsItArrives) {
  const std::string bytes = generation_bytes();
  ScriptedBody body(pieces(bytes, 4096), false,
                    data_.state_folder() / "restore-upload.sqlite");
  const AdminResponse staged = upload(std::to_string(bytes.size()), body);
  ASSERT_EQ(staged.status, 200u) << staged.body;
  // Makes sure the body spans more than eight chunks, so the zero below rests on many checked
  // reads.
  EXPECT_GT(bytes.size() / 4096, 8u);
  EXPECT_EQ(body.reads_ahead_of_the_file(), 0u);
}

TEST_F(BackupRoutesTest, RefusedUploadsStageNothingAndLeaveNoFile) {
  const std::string bytes = generation_bytes();
  const std::string length = std::to_string(bytes.size());
  std::string foreign_header = bytes;
  // Breaks the magic text alone; length, page size and page count still agree.
  foreign_header[0] = 'X';
  struct Case {
    std::string name;
    std::optional<std::string> length;
    std::vector<std::string> chunks;
    bool error = false;
  };
  // Most cases break one rule. In "length and header disagree" the body does match the declared
  // length, and only page size times page count, one byte less, gives it away. 99 is one short of
  // the header's 100 bytes.
  const std::vector<Case> cases{
      {"no length", std::nullopt, pieces(bytes, 65536)},
      {"99 bytes", "99", {bytes.substr(0, 99)}},
      {"length not a number", "12ab", pieces(bytes, 65536)},
      {"length and header disagree", std::to_string(bytes.size() + 1),
       pieces(bytes + "x", 65536)},
      {"not a SQLite header", length, pieces(foreign_header, 65536)},
      {"the client stops sending", length, pieces(bytes.substr(0, bytes.size() / 2), 4096), true},
      {"the body ends early", length, pieces(bytes.substr(0, bytes.size() - 1), 4096)},
      {"the body runs long", length, pieces(bytes + "extra", 4096)},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = upload(c.length, c.chunks, c.error);
    EXPECT_EQ(answer.status, 400u) << c.name;
    EXPECT_EQ(answer.body, R"({"error":"invalid_restore_upload"})") << c.name;
    // The cases share one data root, so a leftover from one would show here. A missing state
    // folder also reads as empty.
    EXPECT_TRUE(testing::folder_names(data_.state_folder()).empty()) << c.name;
  }
}

TEST_F(BackupRoutesTest, AWellFormedForeignDatabaseIsAnInvalidRestore) {
  testing::ScratchDir dir;
  {
    Connection connection = testing::connect_to(dir.file("foreign.sqlite"));
    testing::exec_or_throw(connection, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1)");
  }
  // Length and header are right for this file, so it gets past the upload checks and is refused
  // for its content, with a different error than a malformed upload.
  const std::string bytes = testing::read_file(dir.file("foreign.sqlite"));
  const AdminResponse answer = upload(std::to_string(bytes.size()), {bytes});
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, R"({"error":"invalid_restore_database"})");
  EXPECT_TRUE(testing::folder_names(data_.state_folder()).empty());
}

TEST_F(BackupRoutesTest, ASecondRestoreWhileOneRunsIsRefusedAtOnce) {
  const std::string bytes = generation_bytes();
  // try_acquire takes no data root, so the lock is not tied to one. `held` has to live to the end
  // of the test for both requests to find it taken.
  const auto held = BackupWorkLock::try_acquire(); // an upload or staging under way
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(upload(std::to_string(bytes.size()), {bytes}).status, 503u);
  // No generation of this name exists, which would otherwise answer invalid_restore_database; the
  // lock is therefore tried before the lookup.
  EXPECT_EQ(call("POST", "/api/v1/admin/restore/generation", R"({"fileName":"a.sqlite"})").body,
            R"({"error":"backup_restore_unavailable"})");
  EXPECT_FALSE(fs::exists(data_.state_folder() / "restore-upload.sqlite"));
}

// Spaces and tabs around the number and one leading plus are accepted. The largest 64-bit value
// passes, one more is refused instead of wrapping to 0, and so is anything below the 100 bytes of
// a header.
TEST(RestoreUpload, DeclaredLengths) {
  for (const auto& [text, length] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"100", 100},
           {"+4096", 4096},
           {"\t4096 ", 4096},
           {"18446744073709551615", 18446744073709551615ULL},
           {"18446744073709551616", std::nullopt},
           {"99", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-100", std::nullopt},
           {"1e3", std::nullopt},
           {"4096\x01", std::nullopt},
       }) {
    EXPECT_EQ(parse_upload_length(text), length) << text;
  }
  EXPECT_EQ(parse_upload_length(std::nullopt), std::nullopt);
}

TEST(RestoreUpload, HeaderPageSizeAndCount) {
  const auto header = [](std::uint16_t page_size, std::uint32_t pages) {
    std::array<char, kSqliteHeaderBytes> bytes{};
    // The text has 15 characters, and copying 16 bytes includes the terminating zero that belongs
    // to the SQLite magic.
    std::memcpy(bytes.data(), "SQLite format 3", 16);
    // Both numbers are stored with the high byte first: a page size of 4096 (0x1000) becomes 0x10,
    // 0x00, and 10 pages become 0, 0, 0, 10 at offsets 28 to 31.
    bytes[16] = static_cast<char>(page_size >> 8);
    bytes[17] = static_cast<char>(page_size & 0xFF);
    for (int i = 0; i < 4; ++i) {
      bytes[28 + i] = static_cast<char>(pages >> (8 * (3 - i)));
    }
    return bytes;
  };
  // A header fits when page size times page count equals the declared length: 4096 * 10 is 40960,
  // so 40961 fails. The rows with 256, 3000 and 0 pages multiply out correctly, so their refusal
  // comes from the limits on page size and count.
  for (const auto& [size, pages, declared, fits] :
       std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint64_t, bool>>{
           {4096, 10, 40960, true},
           {4096, 10, 40961, false},
           {1, 3, 65536 * 3, true},     // 65536 is stored as 1
           {512, 1, 512, true},
           {32768, 2, 65536, true},
           {256, 4, 1024, false},       // below 512
           {3000, 2, 6000, false},      // not a power of two
           {4096, 0, 0, false},
       }) {
    EXPECT_EQ(sqlite_header_fits(header(size, pages), declared), fits) << size << " " << pages;
  }
}

} // namespace
} // namespace kestrum
