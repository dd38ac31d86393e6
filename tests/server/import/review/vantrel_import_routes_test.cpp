// The administration import routes over a served data root and an installation folder
// written by the test: the status slot across scan, preview and apply, and the job's
// outcomes (run to their end on the test's io_context).

#include "import/review/vantrel_import_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "import/review/vantrel_import_apply.hpp"
#include "import/writing/vantrel_import_write.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/import/present_account_rows.hpp"
#include "server/import/vantrel_ini_fixture.hpp"
#include "server/persistence/connection_queries.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using admin_api::ImportJobPhase;

// The job's clock returns this value, so a selection made by a route does not depend on the real
// time.
constexpr std::int64_t kRouteNow = 1'750'000'000;
constexpr std::string_view kImportBase = "/api/v1/admin/import/vantrel";

// Fixed filler follows the level; the line ends in a carriage return and a line feed like the
// other rows of the installation.
std::string route_user_row(std::string_view name, std::string_view password, int level) {
  return std::string(name) + " " + std::string(password) + " " + std::to_string(level) +
         " 10 20 192.0.2.7 1700000000 7 -50 x y z\r\n";
}

// Text that is not JSON fails the test and yields a null value, which `error_code_of` then turns
// into an empty code.
JsonValue parsed_body(const AdminResponse& response) {
  auto value = JsonValue::from_json_text(response.body);
  EXPECT_TRUE(value.has_value()) << response.body;
  return value ? *value : JsonValue();
}

// Answers with an empty string when the body is no object, has no `error` or holds something other
// than a string there. A comparison with the expected code then fails cleanly and does not
// dereference a null pointer.
std::string error_code_of(const AdminResponse& response) {
  const auto body = parsed_body(response);
  const auto* object = body.if_object();
  if (object == nullptr || !object->contains("error")) {
    return "";
  }
  const auto* code = object->at("error").if_string();
  return code ? *code : "";
}

// Calls the router in-process, without a socket. `call` builds a request and runs it on `io`;
// `scan`, `preview` and `apply` wrap the three steps, which must be made in that order. The status
// slot and the restart flag are shared with the router, so tests can set and inspect them from
// outside.
class VantrelImportRoutesTest : public ::testing::Test {
protected:
  testing::ScratchDir scratch;
  fs::path root = scratch.path() / "root";
  fs::path folder = scratch.path() / "vantrel";
  fs::path other_folder = scratch.path() / "other";
  // Stands before the pool and the router, so it is destroyed after them: the router holds this
  // context's executor and a pointer to the pool.
  boost::asio::io_context io;
  BlockingPool pool{2};
  // Held by the fixture as well as by the router, so `build_router` can be called again without
  // losing the scan, the preview or the job state.
  std::shared_ptr<VantrelImportStatus> status = std::make_shared<VantrelImportStatus>();
  int restarts = 0;
  // Read through `this` at the moment a restart is asked for, so a test may change it while the
  // router is in use.
  std::optional<std::string> restart_failure;
  // Copied into the router when it is built, so a change takes effect only after another
  // `build_router`.
  std::optional<bool> reload_answer;
  // Belongs to the fixture and is passed to every router built, so a restart already asked for is
  // remembered across a rebuild.
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
  std::optional<AdminRouter> router;

  void SetUp() override {
    fs::create_directories(root / "state");
    fs::create_directories(root / "backups");
    // The root folder has to exist by now, since the main database is created inside it.
    auto database = open();
    ASSERT_TRUE(load_or_initialize_open_nap_settings(database, "nap.example").has_value());
    write_installation(folder);
    // The second folder gets the same files, so when a route refuses it the reason can only be the
    // path and not the contents.
    write_installation(other_folder);
    build_router();
  }

  void write_installation(const fs::path& where) {
    fs::create_directories(where);
    write(where / "users", "# version 3\r\n" + route_user_row("alice", "abcdefghijklmnop", 2) +
                               route_user_row("bob", "bcdefghijklmnopa", 1));
    write(where / "servers", "# Version 2\r\n");
    write(where / "config", vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"}}));
    // This line is 38 bytes long and the servers file 13, counting the carriage return and line
    // feed. The scan and status tests compare these sizes as literals, so editing either text
    // means editing them too.
    write(where / "bans", "\"\" 198.51.100.9 op 1700000000 0 spam\r\n");
  }

  static void write(const fs::path& path, const std::string& text) {
    // Truncates an existing file, so writing the same name again replaces its contents. The
    // temporary stream is closed by the end of the statement, before a route reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }

  void build_router() {
    // The values are matched to the fields by position, so their order must follow the type's
    // declaration. The restart function and, if wanted, the reload function are filled in by name
    // afterwards.
    VantrelImportJobInputs job{status,
                               open(),
                               root,
                               &pool,
                               {},
                               {},
                               restart_requested,
                               [] { return kRouteNow; },
                               {}};
    // Without an answer the function stays empty. This plays a server that cannot reload its
    // links, for which the job reports `linksApplied` as false.
    if (reload_answer) {
      job.reload_linked_servers = [answer = *reload_answer]() -> boost::asio::awaitable<bool> {
        co_return answer;
      };
    }
    job.restart = [this]() -> std::expected<void, std::string> {
      // Counted before the failure is returned, so `restarts` is the number of attempts, not of
      // successes.
      ++restarts;
      if (restart_failure) {
        return std::unexpected(*restart_failure);
      }
      return {};
    };
    // `emplace` destroys the router in use before it builds the new one; the shared slot and flag
    // live on.
    router.emplace(vantrel_import_routes(VantrelImportRouteState{job, io.get_executor()}));
  }

  [[nodiscard]] Database open() const { return Database::open(root / "main.sqlite").value(); }

  // By default the request comes from the administrator `root` on the loopback address. Passing
  // `std::nullopt` sends it without a login.
  AdminResponse call(std::string method, std::string path, std::string body = {},
                     std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{"root", {}},
                     std::string peer = "127.0.0.1") {
    AdminRequest request = testing::admin_request({.method = std::move(method),
                                                   .path = std::move(path),
                                                   .body = std::move(body),
                                                   .admin = std::move(admin)});
    request.peer.remote = {boost::asio::ip::make_address(peer), 40000};
    // Work started by the handler runs on the same `io`. That is why a test can call `apply` and
    // find the job's end state in the next status call, without waiting or polling.
    return testing::run_coro(io, [&] { return router->handle(std::move(request)); });
  }

  AdminResponse scan(const fs::path& where) {
    // The path goes through `JsonValue` so that backslashes and quotes in it are escaped.
    return call("POST", std::string(kImportBase) + "/scan",
                "{\"folder\":" + JsonValue(where.string()).to_json_text() + "}");
  }
  AdminResponse preview(const fs::path& where, std::string_view targets) {
    // `targets` is inserted as it stands and must be the text of a JSON array, for example
    // `["users"]`.
    return call("POST", std::string(kImportBase) + "/preview",
                "{\"folder\":" + JsonValue(where.string()).to_json_text() +
                    ",\"targets\":" + std::string(targets) + "}");
  }
  AdminResponse apply(const fs::path& where, std::uint64_t id) {
    return call("POST", std::string(kImportBase) + "/apply",
                "{\"folder\":" + JsonValue(where.string()).to_json_text() +
                    ",\"previewId\":" + std::to_string(id) + "}");
  }
  JsonValue status_document() {
    const auto response = call("GET", std::string(kImportBase));
    EXPECT_EQ(response.status, 200u) << response.body;
    return parsed_body(response);
  }
  JsonValue job_document() { return status_document().if_object()->at("job"); }

  std::int64_t count(const std::string& sql) {
    auto connection = open().open_connection().value();
    return testing::query_int(connection, sql);
  }
  void exec(const std::string& sql) {
    auto connection = open().open_connection().value();
    ASSERT_TRUE(execute(connection, sql).has_value()) << sql;
  }

  // Every row a registered account has.
  void add_present_account(std::string_view name) {
    auto connection = open().open_connection().value();
    for (const auto& sql : testing::present_account_statements(name)) {
      ASSERT_TRUE(execute(connection, sql).has_value()) << sql;
    }
  }

  // Scan and preview `targets`; the preview's id.
  std::uint64_t reviewed(std::string_view targets) {
    // The scan comes first because a preview without a scanned folder is refused with `no-folder`.
    // It also makes the helper usable again after an apply has emptied the slot.
    EXPECT_EQ(scan(folder).status, 200u);
    const auto previewed = preview(folder, targets);
    EXPECT_EQ(previewed.status, 200u) << previewed.body;
    return *parsed_body(previewed).if_object()->at("previewId").if_unsigned();
  }
};

TEST_F(VantrelImportRoutesTest, StatusBeforeAnyImportAndTheNewestImportRow) {
  EXPECT_EQ(call("GET", std::string(kImportBase)).body,
            R"({"files":[],"job":{"state":"idle"},"lastResult":null})");
  // The newest row of all is from 3 January but has another action. Of the two import rows the one
  // from 2 January is the later, so `rejected` with empty details is shown and not the failure
  // from the day before.
  exec("INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) "
       "VALUES ('2025-01-01T00:00:00.000Z', 'x', 'admin.import.vantrel', 'vantrel', 'failure', "
       "'{\"error\":\"changed\"}'), ('2025-01-02T00:00:00.000Z', 'x', 'admin.import.vantrel', "
       "'vantrel', 'rejected', '{}'), ('2025-01-03T00:00:00.000Z', 'x', 'admin.other', 'x', "
       "'applied', '{}')");
  EXPECT_EQ(call("GET", std::string(kImportBase)).body,
            R"({"files":[],"job":{"state":"idle"},"lastResult":{"occurredAt":)"
            R"("2025-01-02T00:00:00.000Z","outcome":"rejected","details":{}}})");
}

TEST_F(VantrelImportRoutesTest, EveryRouteNeedsAnAdministrator) {
  // All routes are asked with the same small body and no login. Each must answer 401, whatever the
  // body itself would have led to.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", "/scan"}, {"POST", "/preview"}, {"POST", "/apply"},
           {"GET", "/folder-picker"}, {"POST", "/folder-picker"}}) {
    EXPECT_EQ(call(method, std::string(kImportBase) + path, "{}", std::nullopt).status, 401u)
        << method << " " << path;
  }
}

TEST_F(VantrelImportRoutesTest, ScanListsFilesTargetsAndChannels) {
  const auto plain = scan(folder);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // The installation has no channels file yet, so `channels` is null without an error and is
  // missing from the targets too.
  EXPECT_EQ(plain.body, "{\"folder\":" + JsonValue(folder.string()).to_json_text() +
                            R"(,"files":[{"name":"bans","size":38},{"name":"config","size":)" +
                            std::to_string(fs::file_size(folder / "config")) +
                            R"(},{"name":"servers","size":13},{"name":"users","size":)" +
                            std::to_string(fs::file_size(folder / "users")) +
                            R"(}],"targets":["settings","users","bans","links"],)"
                            R"("channels":null,"channelsError":null})");

  // The first two numbers are the member limit and the level: 100 and 1 come back as `memberLimit`
  // and `level`.
  write(folder / "channels", "#Lobby \"welcome all\" 100 1 0 1 0 \"\" \"\" \"\"\r\n");
  auto body = parsed_body(scan(folder));
  EXPECT_EQ(body.if_object()->at("channels").to_json_text(),
            R"({"channels":[{"level":1,"memberLimit":100,"name":"#Lobby","topic":"welcome all"}],)"
            R"("layout":"rozuzudo"})");
  EXPECT_TRUE(body.if_object()->at("channelsError").is_null());

  // The row stops after two fields. The scan still answers 200 and puts the fault into
  // `channelsError`, so the other targets stay usable.
  write(folder / "channels", "#Lobby only-two\r\n");
  const auto broken = scan(folder);
  EXPECT_EQ(broken.status, 200u);
  body = parsed_body(broken);
  EXPECT_TRUE(body.if_object()->at("channels").is_null());
  EXPECT_EQ(body.if_object()->at("channelsError").if_object()->at("error"), JsonValue("channels"));
}

TEST_F(VantrelImportRoutesTest, ScanRefusals) {
  write(scratch.path() / "plain-file", "x");
  fs::create_directories(scratch.path() / "twice");
  // Two names that differ in letter case count as the same file, which makes the folder ambiguous.
  // The test needs a file system that keeps them apart; elsewhere the second write would just
  // replace the first file.
  write(scratch.path() / "twice" / "users", "");
  write(scratch.path() / "twice" / "USERS", "");
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
  };
  // Builds the body for a path with its special characters escaped.
  const auto folder_body = [](const fs::path& path) {
    return "{\"folder\":" + JsonValue(path.string()).to_json_text() + "}";
  };
  // A body of the wrong form gives 400, while a well-formed one naming a folder that cannot be
  // used gives 422. The client can tell by the code which of the folder's faults it was.
  for (const auto& [body, status_code, code] : std::vector<Case>{
           {"", 400, "invalid-request"},
           {R"({"folder":7})", 400, "invalid-request"},
           {R"({"folder":"relative/path"})", 422, "invalid-folder-path"},
           {folder_body(scratch.path() / "missing"), 422, "folder-not-found"},
           {folder_body(scratch.path() / "plain-file"), 422, "not-a-folder"},
           {folder_body(scratch.path() / "twice"), 422, "ambiguous-file"},
       }) {
    const auto response = call("POST", std::string(kImportBase) + "/scan", body);
    EXPECT_EQ(response.status, status_code) << body << " " << response.body;
    EXPECT_EQ(error_code_of(response), code) << body;
  }
  // A failed scan leaves nothing scanned.
  EXPECT_EQ(error_code_of(preview(folder, R"(["users"])")), "no-folder");
}

TEST_F(VantrelImportRoutesTest, PreviewFollowsTheScannedFolderAndCountsUp) {
  EXPECT_EQ(error_code_of(preview(folder, R"(["users"])")), "no-folder");
  ASSERT_EQ(scan(folder).status, 200u);
  // The other folder holds the same files, yet the preview is refused: it must name the folder
  // that was scanned last.
  const auto other = preview(other_folder, R"(["users"])");
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(error_code_of(other), "folder-changed");
  EXPECT_EQ(error_code_of(preview(folder, "[]")), "no-target");

  // A trailing slash does not make it another folder.
  const auto first = preview(fs::path(folder.string() + "/"), R"(["users","bans"])");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto body = parsed_body(first);
  // The refused attempts above took no number, so the first preview that succeeds is 1.
  EXPECT_EQ(body.if_object()->at("previewId"), JsonValue(1));
  const auto& shown = *body.if_object()->at("preview").if_object();
  // Users and bans can be written while the server runs; with the settings target the import would
  // go through a restart.
  EXPECT_EQ(shown.at("restartRequired"), JsonValue(false));
  EXPECT_EQ(shown.at("users").if_object()->at("added"), JsonValue(2));
  EXPECT_EQ(shown.at("bans").if_object()->at("imported"), JsonValue(1));
  EXPECT_FALSE(shown.contains("settings"));
  EXPECT_TRUE(first.body.starts_with(R"({"previewId":1,"preview":)"));

  // The slot holds all files that were read, including config and servers, although just users and
  // bans were selected.
  const auto files = status_document().if_object()->at("files").to_json_text();
  EXPECT_EQ(files, "[{\"name\":\"bans\",\"size\":38},{\"name\":\"config\",\"size\":" +
                       std::to_string(fs::file_size(folder / "config")) +
                       "},{\"name\":\"servers\",\"size\":13},{\"name\":\"users\",\"size\":" +
                       std::to_string(fs::file_size(folder / "users")) + "}]");
  EXPECT_EQ(parsed_body(preview(folder, R"(["users"])")).if_object()->at("previewId"),
            JsonValue(2));

  // A second tab scans another folder: the earlier preview is gone.
  ASSERT_EQ(scan(other_folder).status, 200u);
  // The scan dropped preview 2, so even its own folder and id are answered with `preview-stale`.
  EXPECT_EQ(error_code_of(apply(folder, 2)), "preview-stale");
}

TEST_F(VantrelImportRoutesTest, TheReviewedFilesOfOnePreviewStayWithin64MiB) {
  // Each file is within the reader's 32 MiB; read in name order (bans, config,
  // servers), they pass the bound at "servers".
  const std::string almost(kImportFileLimit - 1, 'x');
  // The bans file has 38 bytes and each of these 33,554,431. After config the sum is 33,554,469;
  // servers brings it to 67,108,900, which is 36 over the limit of 67,108,864.
  write(folder / "config", almost);
  write(folder / "servers", almost);
  // The scan accepts the folder: the limit on the sum is applied when the preview reads the files.
  ASSERT_EQ(scan(folder).status, 200u);
  const auto refused = preview(folder, R"(["users"])");
  EXPECT_EQ(refused.status, 422u);
  const auto body = parsed_body(refused);
  EXPECT_EQ(body.if_object()->at("error"), JsonValue("file-too-large"));
  EXPECT_EQ(body.if_object()->at("file"), JsonValue("servers"));
  // The files read before the limit was reached are not kept in the slot.
  EXPECT_EQ(status_document().if_object()->at("files"), JsonValue(JsonValue::Array{}));
}

TEST_F(VantrelImportRoutesTest, StaleAndConsumedPreviews) {
  const auto first = reviewed(R"(["users"])");
  const auto second = reviewed(R"(["users"])");
  ASSERT_EQ(second, first + 1);
  const auto other = apply(other_folder, second);
  EXPECT_EQ(error_code_of(other), "folder-changed"); // the preview stays
  // The id is one too old. The attempt is refused, and it also uses up the current preview, as the
  // next check shows.
  const auto stale = apply(folder, first);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(error_code_of(stale), "preview-stale");
  EXPECT_EQ(error_code_of(apply(folder, second)), "preview-stale"); // consumed
  // None of the three refused attempts has written an account.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
}

TEST_F(VantrelImportRoutesTest, TheApplyFolderIsComparedByComponents) {
  // A letter-case difference is another folder: refused, the preview kept.
  auto id = reviewed(R"(["users"])");
  std::string upper = folder.string();
  // Changes the last letter of `vantrel`, so the path differs from the scanned one in letter case
  // alone.
  upper.back() = 'L';
  AdminResponse refused = call("POST", std::string(kImportBase) + "/apply",
                               "{\"folder\":" + JsonValue(upper).to_json_text() +
                                   ",\"previewId\":" + std::to_string(id) + "}");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(error_code_of(refused), "folder-changed");

  // Blanks around it, backslashes and a trailing separator: the same folder.
  std::string written = folder.string();
  // Turns the scanned path into the way someone might type it: two blanks in front, backslashes
  // for slashes, and a backslash and a blank at the end. Once tidied it has the same components,
  // so the apply starts.
  std::replace(written.begin(), written.end(), '/', '\\');
  written = "  " + written + "\\ ";
  const AdminResponse started = call("POST", std::string(kImportBase) + "/apply",
                                     "{\"folder\":" + JsonValue(written).to_json_text() +
                                         ",\"previewId\":" + std::to_string(id) + "}");
  EXPECT_EQ(started.status, 202u) << started.body;
  EXPECT_EQ(job_document().if_object()->at("state"), JsonValue("done"));
  // The successful apply has consumed the preview, so its id cannot start a second import.
  EXPECT_EQ(error_code_of(apply(folder, id)), "preview-stale");

  // After the job, a fresh preview starts again.
  id = reviewed(R"(["bans"])");
  EXPECT_EQ(apply(folder, id).status, 202u);
}

TEST_F(VantrelImportRoutesTest, ALiveImportEndsDoneWithItsReport) {
  const auto id = reviewed(R"(["users","bans"])");
  const auto started = apply(folder, id);
  // The route answers 202 as soon as the import is started; its result has to be read from the
  // job's state.
  EXPECT_EQ(started.status, 202u);
  EXPECT_EQ(started.body, R"({"started":true})");

  const auto job = job_document();
  const auto& done = *job.if_object();
  EXPECT_EQ(done.at("state"), JsonValue("done"));
  // Null means that links were not part of the import. When they are, the value is true or false,
  // as the next test shows.
  EXPECT_TRUE(done.at("linksApplied").is_null());
  // The job gives the bare file name, which has to be joined with the `backups` folder to find the
  // file.
  const auto backup = *done.at("backupFile").if_string();
  EXPECT_TRUE(fs::exists(root / "backups" / backup)) << backup;
  EXPECT_EQ(done.at("details").if_object()->at("backupFile"), JsonValue(backup));
  // The installation's files are dropped from the slot once the job is done.
  EXPECT_EQ(status_document().if_object()->at("files"), JsonValue(JsonValue::Array{}));

  EXPECT_EQ(count("SELECT count(*) FROM users"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM ban_entries WHERE ip_address = '198.51.100.9'"), 1);
  auto connection = open().open_connection().value();
  EXPECT_TRUE(verify_password_hash(
                  testing::query_text(connection,
                                      "SELECT password_hash FROM users WHERE username = 'bob'"),
                  "bcdefghijklmnopa")
                  .value());
  // `root` is the administrator `call` uses by default, so the row names whoever sent the apply.
  EXPECT_EQ(testing::query_text(connection, "SELECT actor || '|' || outcome FROM audit_events "
                                            "WHERE action = 'admin.import.vantrel'"),
            "root|applied");
  const auto last = status_document().if_object()->at("lastResult");
  EXPECT_EQ(last.if_object()->at("outcome"), JsonValue("applied"));
}

TEST_F(VantrelImportRoutesTest, LinksAppliedFollowsTheReload) {
  // The first round has no reload function and must report false, the second has one that answers
  // true. The import itself ends as `done` in both.
  for (const std::optional<bool> answer : {std::optional<bool>{}, std::optional<bool>(true)}) {
    reload_answer = answer;
    // Needed because the answer is copied into the router; without the rebuild the second round
    // would still run without a reload function.
    build_router();
    const auto id = reviewed(R"(["users","links"])");
    ASSERT_EQ(apply(folder, id).status, 202u);
    const auto job = job_document();
    EXPECT_EQ(job.if_object()->at("state"), JsonValue("done")) << job.to_json_text();
    EXPECT_EQ(job.if_object()->at("linksApplied"), JsonValue(answer.value_or(false)));
  }
}

TEST_F(VantrelImportRoutesTest, DataChangedAfterTheReviewImportsNothing) {
  const auto id = reviewed(R"(["users"])");
  // Another administrator registers a name of the file in between: the import would
  // now replace an account the review did not show.
  add_present_account("bob");
  ASSERT_EQ(apply(folder, id).status, 202u);
  EXPECT_EQ(job_document().to_json_text(), R"({"state":"changed"})");
  // The single account is the bob added by hand; alice, who would have been new, was not imported
  // either.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  EXPECT_TRUE(fs::is_empty(root / "backups"));
  // The fields are read directly and not through a route, so the slot's mutex is held meanwhile. A
  // change found by the job must also empty the slot, so that the outdated review cannot be
  // applied again.
  const std::lock_guard lock(status->mutex);
  EXPECT_TRUE(status->files.empty());
  EXPECT_FALSE(status->prepared);
}

TEST_F(VantrelImportRoutesTest, ARunningJobRefusesTheOtherSteps) {
  const auto id = reviewed(R"(["users"])");
  for (const auto phase : {ImportJobPhase::Hashing, ImportJobPhase::Writing,
                           ImportJobPhase::Restarting}) {
    // Sets the phase by hand, so no job is really running and the refusal rests on the state
    // alone.
    set_import_job_state(*status, plain_job_state(phase));
    for (const auto& response : {scan(folder), preview(folder, R"(["users"])"), apply(folder, id)}) {
      EXPECT_EQ(response.status, 409u);
      EXPECT_EQ(error_code_of(response), "import-running");
    }
  }
  // The three end phases do not block: a new scan and preview must work after success, change and
  // failure alike.
  for (const auto phase : {ImportJobPhase::Done, ImportJobPhase::Changed, ImportJobPhase::Failed}) {
    set_import_job_state(*status, plain_job_state(phase));
    EXPECT_EQ(scan(folder).status, 200u);
    EXPECT_EQ(preview(folder, R"(["users"])").status, 200u);
  }
}

TEST_F(VantrelImportRoutesTest, SettingsGoThroughTheRestart) {
  const auto id = reviewed(R"(["settings","users"])");
  ASSERT_EQ(apply(folder, id).status, 202u);
  EXPECT_EQ(job_document().to_json_text(), R"({"state":"restarting"})");
  EXPECT_EQ(restarts, 1);
  // The import is handed over as a file under the root. It is what the next start looks for.
  EXPECT_TRUE(fs::exists(vantrel_request_path(root)));
  EXPECT_EQ(fs::status(vantrel_request_path(root)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing has been written yet, not even the users, although they alone could have been imported
  // without a restart: one restart target takes the whole import along.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);

  // The restart already asked: a second import is handed over without a second request.
  set_import_job_state(*status, plain_job_state(ImportJobPhase::Done));
  const auto again = reviewed(R"(["settings"])");
  ASSERT_EQ(apply(folder, again).status, 202u);
  EXPECT_EQ(job_document().to_json_text(), R"({"state":"restarting"})");
  EXPECT_EQ(restarts, 1);
}

TEST_F(VantrelImportRoutesTest, AFailedRestartKeepsTheRequestForTheNextStart) {
  restart_failure = "current executable path is unavailable";
  build_router();
  const auto id = reviewed(R"(["settings"])");
  // Created before the apply so that it catches the line the job writes when the restart fails.
  testing::CapturedLines captured;
  ASSERT_EQ(apply(folder, id).status, 202u);
  const auto answered = call("GET", std::string(kImportBase)).body;
  // Searches for the job's part alone, since the answer also contains the files and the last
  // result.
  EXPECT_NE(answered.find(R"("job":{"state":"failed","error":{"error":"restart"}})"),
            std::string::npos)
      << answered;
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_VANTREL_IMPORT_RESTART_DEGRADED "
                                      "error=current executable path is unavailable\n"}));
  // The request is kept although the restart failed, so the import is carried out whenever the
  // server is next started.
  EXPECT_TRUE(fs::exists(vantrel_request_path(root)));
  // The flag was cleared: the next try asks again.
  restart_failure.reset();
  const auto next = reviewed(R"(["settings"])");
  ASSERT_EQ(apply(folder, next).status, 202u);
  // One attempt failed and one succeeded. Had the flag stayed set after the failure, the count
  // would still be 1.
  EXPECT_EQ(restarts, 2);
}

TEST_F(VantrelImportRoutesTest, PasswordProgressCountsEveryUser) {
  std::string users = "# version 3\r\n";
  for (int i = 0; i < 5; ++i) {
    users += route_user_row("user" + std::to_string(i), "abcdefghijklmnop", 1);
  }
  ReviewedFiles files;
  files["users"] = {users.begin(), users.end()};
  const std::string servers = "# Version 2\r\n";
  files["servers"] = {servers.begin(), servers.end()};
  const std::string config = vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"}});
  files["config"] = {config.begin(), config.end()};
  // Works on the functions directly, because the routes show the end of a job and not its single
  // steps.
  const auto database = open();
  const auto selection = select_vantrel_import(files, {ImportTarget::Users}, database, kRouteNow);
  ASSERT_TRUE(selection.has_value());
  std::vector<std::pair<std::size_t, std::size_t>> steps;
  const auto prepared = prepare_import_passwords(
      *selection, get_or_create_application_secret(database).value(),
      [&](std::size_t done, std::size_t total) { steps.emplace_back(done, total); });
  ASSERT_TRUE(prepared.has_value());
  // The count is reported after each password: it starts at 1 and not 0, rises in order and ends
  // with 5 of 5.
  EXPECT_EQ(steps, (std::vector<std::pair<std::size_t, std::size_t>>{
                       {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
}

TEST(VantrelFolderPicker, OnlyLoopbackPeersMayAsk) {
  for (const auto& [peer, loopback] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", true},
           {"::ffff:127.0.0.1", true}, {"192.168.1.20", false}, {"::ffff:10.0.0.1", false},
           {"fe80::1", false}}) {
    EXPECT_EQ(folder_picker_peer_is_loopback(boost::asio::ip::make_address(peer)), loopback)
        << peer;
  }
}

// The picker lists the server's folders one at a time; what the status route calls
// available is what the POST then serves.
TEST(VantrelFolderPicker, LoopbackPeersBrowseTheServersFolders) {
  boost::asio::io_context io;
  BlockingPool pool{1};
  testing::ScratchDir scratch;
  const fs::path top = scratch.path() / "browse";
  fs::create_directories(top / "b-install" / "inner");
  fs::create_directories(top / "a-old");
  // A name with a leading dot is an ordinary folder here and does appear in the list.
  fs::create_directories(top / ".hidden");
  std::ofstream(top / "users") << "x";                       // a file: not listed
  fs::create_directory_symlink(top / "a-old", top / "link"); // a link: not listed
  // Needs a file system that accepts any bytes in a name. Such a name could not be put into a JSON
  // answer as valid text.
  fs::create_directory(top / "bad\xff");                    // not UTF-8: not listed
  // The picker needs no stored settings, clock or restart function, so these are left empty. The
  // database lies beside `browse` and not in it, so it does not affect the listing.
  const auto router = vantrel_import_routes(VantrelImportRouteState{
      VantrelImportJobInputs{std::make_shared<VantrelImportStatus>(),
                             Database::open(scratch.path() / "main.sqlite").value(),
                             scratch.path(), &pool, {}, {},
                             std::make_shared<std::atomic<bool>>(false), {}, {}},
      io.get_executor()});
  const auto ask = [&](std::string method, std::string peer, std::string body) {
    AdminRequest request =
        testing::admin_request({.method = std::move(method),
                                .path = "/api/v1/admin/import/vantrel/folder-picker",
                                .body = std::move(body)});
    request.peer.remote = {boost::asio::ip::make_address(peer), 40000};
    return testing::run_coro(io, [&] { return router.handle(std::move(request)); });
  };
  EXPECT_EQ(ask("GET", "127.0.0.2", "").body, R"({"available":true})");
  // A peer from elsewhere may ask whether the picker is available and is told no with a normal
  // answer; the refusal with 403 comes with the POST.
  EXPECT_EQ(ask("GET", "192.168.1.20", "").body, R"({"available":false})");

  const std::string top_text = JsonValue(top.string()).to_json_text();
  const std::string parent_text = JsonValue(top.parent_path().string()).to_json_text();
  const auto folder_body = [](const fs::path& where) {
    return "{\"folder\":" + JsonValue(where.string()).to_json_text() + "}";
  };
  struct Case {
    const char* name;
    std::string peer;
    std::string body;
    unsigned status;
    // Empty with status 200 marks the listing of the root, whose contents depend on the machine.
    std::string answer; // the whole body, or the error code
  };
  // A single dot and a trailing slash are tidied away, so `browse/./b-install/` is answered as
  // `browse/b-install`. Dot-dot is refused even where it leads back to the same folder, and so is
  // a link that points to a folder which is itself listed.
  const std::vector<Case> cases = {
      {"a folder", "127.0.0.1", folder_body(top), 200,
       R"({"folder":)" + top_text + R"(,"folders":[".hidden","a-old","b-install"],"parent":)" +
           parent_text + R"(,"truncated":false})"},
      {"written with a dot and a trailing slash", "::ffff:127.0.0.1",
       folder_body(top / "." / "b-install" / ""), 200,
       R"({"folder":)" + JsonValue((top / "b-install").string()).to_json_text() +
           R"(,"folders":["inner"],"parent":)" + top_text + R"(,"truncated":false})"},
      {"the root", "::1", R"({"folder":"/"})", 200, ""},
      {"no folder named: the root", "127.0.0.1", "{}", 200, ""},
      {"not from this machine", "192.168.1.20", folder_body(top), 403, "folder-picker-local-only"},
      {"relative", "127.0.0.1", R"({"folder":"browse"})", 422, "invalid-folder-path"},
      {"dot-dot", "127.0.0.1", folder_body(top / ".." / "browse"), 422, "invalid-folder-path"},
      {"a link", "127.0.0.1", folder_body(top / "link"), 422, "invalid-folder-path"},
      {"missing", "127.0.0.1", folder_body(top / "gone"), 422, "folder-not-found"},
      {"a file", "127.0.0.1", folder_body(top / "users"), 422, "not-a-folder"},
      {"unknown key", "127.0.0.1", R"({"path":"/"})", 400, "invalid-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = ask("POST", c.peer, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    // For the root just the path and the null parent are checked: there is no folder above it.
    if (c.status == 200 && c.answer.empty()) {
      const auto document = JsonValue::from_json_text(response.body).value();
      EXPECT_EQ(document.if_object()->at("folder"), JsonValue("/"));
      EXPECT_EQ(document.if_object()->at("parent"), JsonValue());
    } else if (c.status == 200) {
      EXPECT_EQ(response.body, c.answer);
    } else if (c.status == 422) {
      EXPECT_EQ(JsonValue::from_json_text(response.body).value().if_object()->at("error"),
                JsonValue(c.answer));
    } else {
      // For 400 and 403 it is enough that the code occurs somewhere in the body; for 422 it must
      // be the value of `error`.
      EXPECT_NE(response.body.find(c.answer), std::string::npos) << response.body;
    }
  }
}

} // namespace
} // namespace kestrum
