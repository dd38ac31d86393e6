// The administration import on the real `kestrum serve`: scan, preview and apply over
// HTTP as the page on the server's own address sends them (password-free loopback
// access), the job's states as the status route reports them, a login with an imported
// user's earlier password, and a settings import carried across the restart.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// alice, bob and `extra` further users u0, u1, ... (so that hashing takes a while).
void write_routes_installation(const fs::path& folder, int extra = 0) {
  // Alice and bob come from write_installation itself, so `extra` counts only the users beyond
  // them: 24 gives 26 accounts. The further users share the password "p", and none of these tests
  // logs in as one of them.
  std::vector<std::string> further;
  for (int i = 0; i < extra; ++i) {
    further.push_back("u" + std::to_string(i));
  }
  write_installation(folder, further, "p");
}

// Each test gets a data root, an installation folder and a server process of its own, so preview
// ids start at 1 again and the status begins as idle. SetUp prepares the database before the
// server starts; the tests whose import needs a restart wait for the process to exit and call
// start() again on the same data root.
class VantrelImportRoutes : public ::testing::Test {
protected:
  // Members are initialised in the order they are declared, so `scratch` has to stay above
  // `install` and `root`. The path is made canonical, which leaves no symlink in it: the folder
  // picker test compares install.string() with the server's answer character by character.
  fs::path scratch = fs::canonical(fresh_scratch("vantrel-import-routes"));
  fs::path install = scratch / "install";
  fs::path root = scratch / "root";
  unsigned short open_nap_port = 0;
  std::optional<ChildProcess> server;
  unsigned short admin_port = 0;
  // A test that calls server->wait() itself sets this, so that TearDown does not signal and wait
  // for a process that has already ended. start() clears it for the next process.
  bool ended = false; // the running server has been waited for

  void SetUp() override {
    // 24 further users make 26 accounts with alice and bob, the number the database queries below
    // expect. It also makes the hashing last long enough for a test to meet the job while it is
    // running.
    write_routes_installation(install, 24);
    const auto init = init_data_root(root);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why TearDown first asks whether `server` holds a process.
    ASSERT_EQ(init.exit_code, 0) << init.err;
    open_nap_port = free_loopback_port();
    // The port goes straight into the database between init and the first start, so the server
    // finds it when it comes up. The member keeps it for the client that logs in later.
    sqlite_exec(root / "main.sqlite", open_nap_settings_sql(open_nap_port, "Welcome"));
    start();
  }
  void TearDown() override {
    if (server && !ended) {
      server->signal(SIGINT);
      (void)server->wait();
    }
  }
  void start() {
    // emplace destroys the previous ChildProcess before it builds the new one, so a test that
    // restarts must have waited for the old process first.
    ended = false;
    server.emplace(kestrum_binary(),
                   std::vector<std::string>{"serve", "--data-root", root.string(), "--admin-bind",
                                            "127.0.0.1:0", "--restart-exit-code", "75"},
                   scratch);
    ASSERT_TRUE(wait_for_err(*server, kVersionLine)) << server->err_so_far();
    admin_port = listening_port(server->err_so_far());
    ASSERT_NE(admin_port, 0u) << server->err_so_far();
  }

  std::string post(const std::string& step, const std::string& body) {
    // Returns the whole response with its status line, so callers can test for "HTTP/1.1 202 " and
    // pass the text to http_body when they need the JSON. status() below returns the body alone.
    return admin_call(admin_port, "POST", "/api/v1/admin/import/vantrel/" + step, "", body);
  }
  std::string scan(const fs::path& folder) { return post("scan", "{\"folder\":" + json_path_text(folder) + "}"); }
  // `targets` is pasted in as JSON text, so the caller passes a complete array such as
  // ["users","bans"].
  std::string preview(const fs::path& folder, const std::string& targets) {
    return post("preview", "{\"folder\":" + json_path_text(folder) + ",\"targets\":" + targets + "}");
  }
  // `id` is pasted in unquoted and so arrives as a JSON number, the form in which the preview
  // answers it.
  std::string apply(const fs::path& folder, const std::string& id) {
    return post("apply", "{\"folder\":" + json_path_text(folder) + ",\"previewId\":" + id + "}");
  }
  std::string status() {
    return http_body(admin_call(admin_port, "GET", "/api/v1/admin/import/vantrel"));
  }
  // Polls the status until its job is in a final state; the last status.
  std::string wait_for_end() {
    // Sleeps 100 ms after each of up to 600 polls, so it gives up after about a minute and returns
    // the unfinished status, which the caller's own expectation then reports. Any state other than
    // hashing and writing counts as the end, idle included, so call it only after an apply was
    // answered with 202.
    std::string last;
    for (int i = 0; i < 600; ++i) {
      last = status();
      if (last.find(R"("job":{"state":"hashing")") == std::string::npos &&
          last.find(R"("job":{"state":"writing")") == std::string::npos) {
        return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }
};

TEST_F(VantrelImportRoutes, ScanPreviewAndALiveImport) {
  EXPECT_EQ(status(), R"({"files":[],"job":{"state":"idle"},"lastResult":null})");

  // Refusals of the scan: two spellings of one file; a channels file that does not read.
  const fs::path twice = scratch / "twice";
  write_routes_installation(twice);
  // The name differs from the "users" file already there only in case. The scan refuses the folder
  // instead of choosing one of the two, so this needs a file system that tells case apart.
  write_install_file(twice / "USERS", "");
  const std::string ambiguous = scan(twice);
  EXPECT_TRUE(ambiguous.starts_with("HTTP/1.1 422 ")) << ambiguous;
  EXPECT_NE(ambiguous.find(R"("error":"ambiguous-file")"), std::string::npos) << ambiguous;
  const fs::path with_channels = scratch / "with-channels";
  write_routes_installation(with_channels);
  // The line has only two fields. Unlike the ambiguous name, this does not fail the scan: the
  // answer is still 200, with the channels null and the reason in channelsError.
  write_install_file(with_channels / "channels", "#Lobby only-two\r\n");
  const std::string bad_channels = scan(with_channels);
  EXPECT_TRUE(bad_channels.starts_with("HTTP/1.1 200 ")) << bad_channels;
  EXPECT_NE(bad_channels.find(R"("channels":null,"channelsError":{)"), std::string::npos)
      << bad_channels;

  const std::string scanned = scan(install);
  ASSERT_TRUE(scanned.starts_with("HTTP/1.1 200 ")) << scanned;
  // Without a channels file "channels" is no target, and both the list and its error are null; the
  // null error tells a missing file from one that does not read.
  EXPECT_NE(http_body(scanned).find(R"("targets":["settings","users","bans","links"],)"
                                    R"("channels":null,"channelsError":null})"),
            std::string::npos)
      << scanned;

  // A second tab scans another folder; the first tab's preview is refused.
  ASSERT_TRUE(scan(with_channels).starts_with("HTTP/1.1 200 "));
  const std::string changed_folder = preview(install, R"(["users"])");
  EXPECT_TRUE(changed_folder.starts_with("HTTP/1.1 409 ")) << changed_folder;
  EXPECT_NE(changed_folder.find(R"("error":"folder-changed")"), std::string::npos);

  // Scanning the first folder again makes it the current one, which the previews below depend on.
  ASSERT_TRUE(scan(install).starts_with("HTTP/1.1 200 "));
  const std::string first = preview(install, R"(["users","bans"])");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  // The id is 1 although a preview was refused just before: a refused preview uses up no number.
  EXPECT_TRUE(http_body(first).starts_with(R"({"previewId":1,"preview":{)")) << first;
  const std::string second = preview(install, R"(["users","bans"])");
  EXPECT_TRUE(http_body(second).starts_with(R"({"previewId":2,)")) << second;
  EXPECT_NE(status().find(R"({"name":"users","size":)"), std::string::npos);
  // Only the newest preview can be applied, so id 1 is stale once id 2 exists. The refused apply
  // also drops the pending preview: id 2 is stale right after it, and a third preview is needed to
  // go on.
  const std::string stale = apply(install, "1");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 409 ")) << stale;
  EXPECT_NE(stale.find(R"("error":"preview-stale")"), std::string::npos);
  EXPECT_NE(apply(install, "2").find(R"("error":"preview-stale")"), std::string::npos);

  const std::string third = preview(install, R"(["users","bans"])");
  ASSERT_TRUE(third.starts_with("HTTP/1.1 200 ")) << third;
  const std::string started = apply(install, "3");
  // 202 means only that the job has begun; its result has to be fetched from the status.
  ASSERT_TRUE(started.starts_with("HTTP/1.1 202 ")) << started;
  EXPECT_EQ(http_body(started), R"({"started":true})");
  // The job hashes 26 passwords: a scan meanwhile is refused.
  const std::string running = scan(install);
  EXPECT_TRUE(running.starts_with("HTTP/1.1 409 ")) << running;
  EXPECT_NE(running.find(R"("error":"import-running")"), std::string::npos) << running;

  const std::string done = wait_for_end();
  // The finished job has also cleared the scan: `files` is empty again, where it listed the users
  // file after the preview.
  EXPECT_TRUE(done.starts_with(R"({"files":[],"job":{"state":"done","backupFile":")")) << done;
  // The links were not among the targets, so this is null; the test of linked servers below gets
  // true.
  EXPECT_NE(done.find(R"("linksApplied":null})"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("lastResult":{"occurredAt":")"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("outcome":"applied")"), std::string::npos) << done;
  EXPECT_EQ(sqlite_query(root / "main.sqlite",
                         "SELECT count(*) FROM users WHERE created_by = 'vantrel-import'"),
            "26");

  // alice logs in with her earlier password.
  Client alice(open_nap_port);
  ASSERT_TRUE(alice.connected());
  // The installation holds only the form that earlier_password_form derives, while the client
  // sends the plain password. The login is accepted only if the server can check one against the
  // other. Type 2 is the login and type 3 its acceptance.
  alice.send(frame_bytes(2, "alice alice-secret 6699 \"e2e client 1.0\" 3"));
  const auto frames = alice.frames(1, 20s);
  ASSERT_FALSE(frames.empty()) << server->err_so_far();
  EXPECT_EQ(frames[0].type, 3) << frames[0];
}

TEST_F(VantrelImportRoutes, ALiveImportOfLinkedServersDialsThemAtOnce) {
  // The peer: a port that takes connections without answering them, so the link that
  // dials it stays waiting for its login reply.
  const HeldLoopbackPort peer;
  // Replaces the servers file from SetUp, which has a version line and no server. It has to be
  // written before the scan.
  write_install_file(install / "servers", "# Version 2\r\n127.0.0.1 " + std::to_string(peer.port()) +
                                              " mine theirs 1 0 5 \"old peer\" \"\"\r\n");
  ASSERT_TRUE(scan(install).starts_with("HTTP/1.1 200 "));
  const std::string previewed = preview(install, R"(["links"])");
  ASSERT_TRUE(previewed.starts_with("HTTP/1.1 200 ")) << previewed;
  // An import of links alone needs no restart, so this test can follow the job to "done" instead
  // of waiting for the process to exit.
  EXPECT_NE(previewed.find(R"("restartRequired":false)"), std::string::npos) << previewed;
  ASSERT_TRUE(apply(install, "1").starts_with("HTTP/1.1 202 "));
  const std::string done = wait_for_end();
  EXPECT_TRUE(done.starts_with(R"({"files":[],"job":{"state":"done","backupFile":")")) << done;
  EXPECT_NE(done.find(R"("linksApplied":true})"), std::string::npos) << done;

  // The running link layer took the imported server up: it dials it without a restart.
  pollfd waiting{peer.fd(), POLLIN, 0};
  // A listening socket becomes readable once a connection is waiting to be accepted, so 1 means
  // the server has dialled. After 30 seconds without a dial poll returns 0.
  EXPECT_EQ(::poll(&waiting, 1, 30'000), 1) << server->err_so_far();
  const std::string listed = http_body(admin_call(admin_port, "GET", "/api/v1/admin/linked-servers"));
  EXPECT_NE(listed.find(R"("hostname":"127.0.0.1","port":)" + std::to_string(peer.port())),
            std::string::npos)
      << listed;
}

TEST_F(VantrelImportRoutes, AUserRegisteredAfterTheReviewStopsTheImport) {
  ASSERT_TRUE(scan(install).starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(preview(install, R"(["users"])").starts_with("HTTP/1.1 200 "));
  // The preview was made while no bob was registered. The row is added behind the running server's
  // back, so only a new look at the database during the job can find it.
  sqlite_exec(root / "main.sqlite",
              registered_account_sql("5A000000000000000000000000000009", "bob", 1));
  // The apply is still accepted, as the preview id is current; the clash shows only in the job's
  // final state.
  ASSERT_TRUE(apply(install, "1").starts_with("HTTP/1.1 202 "));
  const std::string outcome = wait_for_end();
  EXPECT_TRUE(outcome.starts_with(R"({"files":[],"job":{"state":"changed"},"lastResult":null})"))
      << outcome;
  // The one row is the bob added above. Alice and the 24 others did not clash, yet they were not
  // written either: the import takes all of them or none.
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "SELECT count(*) FROM users"), "1");
}

TEST_F(VantrelImportRoutes, ASettingsImportIsAppliedAcrossTheRestart) {
  ASSERT_TRUE(scan(install).starts_with("HTTP/1.1 200 "));
  const std::string previewed = preview(install, R"(["settings","users"])");
  ASSERT_TRUE(previewed.starts_with("HTTP/1.1 200 ")) << previewed;
  EXPECT_NE(previewed.find(R"("restartRequired":true)"), std::string::npos) << previewed;
  ASSERT_TRUE(apply(install, "1").starts_with("HTTP/1.1 202 "));
  // No signal is sent: the server ends by itself to be restarted, with the code given as
  // --restart-exit-code. `ended` is set before the checks so that TearDown leaves the finished
  // process alone.
  const auto restarted = server->wait();
  ended = true;
  EXPECT_EQ(restarted.exit_code, 75) << restarted.err;
  // The request file carries the import from one process to the next. The following start applies
  // it and removes it.
  EXPECT_TRUE(fs::exists(root / "state" / "vantrel-import-request.json"));

  start();
  // start() returns once the version line is out, and this line must be there by then: the import
  // is applied before the server reports itself up.
  EXPECT_NE(server->err_so_far().find("KESTRUM_VANTREL_IMPORT_APPLIED backup_file="),
            std::string::npos)
      << server->err_so_far();
  EXPECT_FALSE(fs::exists(root / "state" / "vantrel-import-request.json"));
  const std::string after = status();
  // The job belonged to the process that ended, so the new one reports idle, while the last result
  // outlives the restart.
  EXPECT_TRUE(after.starts_with(R"({"files":[],"job":{"state":"idle"},"lastResult":{)")) << after;
  EXPECT_NE(after.find(R"("outcome":"applied")"), std::string::npos) << after;
  EXPECT_EQ(sqlite_query(root / "main.sqlite",
                         "SELECT count(*) FROM users WHERE created_by = 'vantrel-import'"),
            "26");
}

TEST_F(VantrelImportRoutes, ChosenChannelsAreRegisteredAcrossTheRestart) {
  write_install_file(install / "channels",
                     "#Lobby \"welcome all\" 50 1 0 0 1 \"bob!*\" \"alice\" \"\"\r\n"
                     "#Other t 20 1 0 0 0 \"\" \"\" \"\"\r\n");
  write_install_file(install / "chmotd.#Lobby", "be nice\r\n");
  // The message file of a channel not chosen is not read: this one would not.
  write_install_file(install / "chmotd.#Other", "bare line feed\n");
  const std::string scanned = scan(install);
  ASSERT_TRUE(scanned.starts_with("HTTP/1.1 200 ")) << scanned;
  EXPECT_NE(scanned.find(R"("targets":["settings","users","bans","channels","links"])"),
            std::string::npos)
      << scanned;
  // The preview() helper sends no channels, so this posts to the same step with a list of chosen
  // names.
  const auto choose = [&](const std::string& channels) {
    return post("preview", "{\"folder\":" + json_path_text(install) +
                               ",\"targets\":[\"channels\"],\"channels\":" + channels + "}");
  };
  // One unknown name refuses the whole choice, #Lobby included, and the answer names it. No
  // preview id is used up, so the apply below still sends 1.
  const std::string unknown = choose(R"(["#Lobby","#nowhere"])");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 422 ")) << unknown;
  EXPECT_NE(unknown.find(R"("channel":"#nowhere")"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find(R"("error":"unknown-channel")"), std::string::npos) << unknown;

  // The choice ignores ASCII case.
  const std::string previewed = choose(R"(["#LOBBY"])");
  ASSERT_TRUE(previewed.starts_with("HTTP/1.1 200 ")) << previewed;
  EXPECT_NE(previewed.find(R"("channels":{"added":1,"imported":1,"layout":"rozuzudo",)"),
            std::string::npos)
      << previewed;
  EXPECT_NE(previewed.find(R"("restartRequired":true)"), std::string::npos) << previewed;
  ASSERT_TRUE(apply(install, "1").starts_with("HTTP/1.1 202 "));
  const auto restarted = server->wait();
  ended = true;
  EXPECT_EQ(restarted.exit_code, 75) << restarted.err;

  start();
  EXPECT_NE(server->err_so_far().find("KESTRUM_VANTREL_IMPORT_APPLIED backup_file="),
            std::string::npos)
      << server->err_so_far();
  // The query asks for both channels, so the single row also shows that #Other was left out. The
  // name keeps the file's spelling, not the "#LOBBY" of the request, and the message has lost its
  // line ending.
  EXPECT_EQ(sqlite_query(root / "main.sqlite",
                         "SELECT name || '|' || topic || '|' || member_limit || '|' || "
                         "operators_json || '|' || is_topic_changeable || '|' || motd "
                         "FROM registered_channels WHERE lower(name) IN ('#lobby', '#other')"),
            R"(#Lobby|welcome all|50|["alice"]|1|be nice)");
  // The one ban is the "bob!*" entry of the channels file.
  EXPECT_EQ(sqlite_query(root / "main.sqlite",
                         "SELECT count(*) FROM channel_bans WHERE channel_name = '#Lobby'"),
            "1");
  const std::string after = status();
  EXPECT_NE(after.find(R"("channels":{"added":1,"imported":1,"layout":"rozuzudo","overwritten":0})"),
            std::string::npos)
      << after;
}

TEST_F(VantrelImportRoutes, TheFolderPickerBrowsesToTheInstallationAndItScans) {
  EXPECT_EQ(http_body(admin_call(admin_port, "GET", "/api/v1/admin/import/vantrel/folder-picker")),
            R"({"available":true})");
  // Without a folder in the request the picker starts at "/".
  const std::string first = post("folder-picker", "{}");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  EXPECT_TRUE(http_body(first).starts_with(R"({"folder":"/","folders":[)")) << first;
  // The folder above the installation lists it; the folder the picker names scans.
  const std::string above = post("folder-picker", "{\"folder\":" +
                                                      json_path_text(scratch) + "}");
  ASSERT_TRUE(above.starts_with("HTTP/1.1 200 ")) << above;
  EXPECT_NE(http_body(above).find(R"("install")"), std::string::npos) << above;
  const std::string inside = post("folder-picker", "{\"folder\":" +
                                                       json_path_text(install) + "}");
  ASSERT_TRUE(inside.starts_with("HTTP/1.1 200 ")) << inside;
  // Reads up to the next quote without undoing JSON escapes, which is enough because the scratch
  // path contains no quote or backslash.
  const std::string chosen = between(http_body(inside), R"({"folder":")", '"');
  EXPECT_EQ(chosen, install.string());
  EXPECT_TRUE(scan(chosen).starts_with("HTTP/1.1 200 "));
  const std::string missing = post("folder-picker", "{\"folder\":" +
                                                        json_path_text(install / "gone") + "}");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 422 ")) << missing;
  EXPECT_NE(http_body(missing).find(R"("error":"folder-not-found")"), std::string::npos) << missing;
  // A request from another site's page is refused before any handler runs.
  const std::string body = "{\"folder\":\"/\"}";
  // The request is written out by hand to set its Origin. Host names the server's real address and
  // the body is well formed, so the foreign Origin is the one thing that can bring the 403.
  const std::string foreign = http_exchange(
      admin_port, "POST /api/v1/admin/import/vantrel/scan HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(admin_port) +
                      "\r\nOrigin: http://evil.example\r\nConnection: close\r\nContent-Type: "
                      "application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;
}

} // namespace
} // namespace kestrum::e2e
