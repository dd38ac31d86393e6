// The link recipe for two servers on one machine (the README's steps, docs/LINKING.md's
// first section), step by step, through the page's API and the lines they name: two fresh data roots, the second with an
// administration address of its own, whose client port 8888 the first holds (it says
// so), then gets one of its own on Connection settings and serves it at once. Step 1
// names each server and restarts it from the page (the same process comes back), step 2
// takes each pin from the line of that start, step 3 adds each side on the other, linked
// at 127.0.0.1 on the other's port; the one-sided entry in between is refused with a
// line on both sides. The users are made on the first before linking (as the README
// makes alice); the link shares them, so the second refuses bob as taken and lets him in
// with his password, and the dialling side keeps only its own bans. Then the check client
// itself, scripts/nap-check.py: bob logs in on the second and stays, alice on the first
// asks about him and writes to him, and each sees what the README says. Then the second is restarted from the page, links again, and stops with a
// SIGINT to the pid it was started with.
//
// Two things differ from the README, so that the test holds the machine's fixed ports
// no longer than a moment: each administration address is a free port (the README's
// 38080 and 38081), and once the second server has met 8888 taken, the first moves to a
// free port on its Connection settings too (another run on this machine may hold 8888
// from the start, and then the first says so as well; the second's line is the same).

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace link_recipe {
namespace {

using namespace std::chrono_literals;

struct MachineServer {
  std::string label;
  std::filesystem::path scratch;
  std::filesystem::path root;
  unsigned short admin_port = 0;  // its --admin-bind port
  unsigned short client_port = 0; // the OpenNap port it serves
  std::optional<ChildProcess> process;

  [[nodiscard]] std::string err() const { return process ? process->err_so_far() : std::string(); }
};

// The revision of a settings page as its read answers it.
std::string revision_of(const std::string& read) {
  const std::string key = R"("revision":)";
  const std::size_t at = read.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t digits = at + key.size();
  return read.substr(digits, read.find_first_not_of("0123456789", digits) - digits);
}

// A page's document as its read answers it, without the revision (which the save sends
// as If-Match).
std::string document_of(const std::string& read) {
  std::string document = http_body(read);
  const std::size_t at = document.find(R"(,"revision":)");
  if (at != std::string::npos) {
    document.erase(at, document.find_first_of(",}", at + 1) - at);
  }
  return document;
}

// A program found on PATH, as a shell finds it; empty when there is none.
std::filesystem::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path == nullptr ? "" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// The check client the README points to: scripts/nap-check.py.
std::string readme_check_client() {
  std::ifstream script(std::filesystem::path(KESTRUM_E2E_SOURCE_DIR) / ".." / ".." / "scripts" /
                       "nap-check.py");
  return std::string((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
}

// What a child has printed once `part` is among it, or all of it when the deadline passed.
std::string wait_for_out(const ChildProcess& child, const std::string& part) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string out = child.out_so_far();
  while (out.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    out = child.out_so_far();
  }
  return out;
}

class LinkRecipeTest : public ::testing::Test {
protected:
  // A data root as `init` leaves it.
  MachineServer& add_server(const std::string& label) {
    MachineServer& server = servers_.emplace_back();
    server.label = label;
    server.scratch = std::filesystem::canonical(fresh_scratch("link-recipe-" + label));
    server.root = server.scratch / "root";
    const ProcessResult init = init_data_root(server.root);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    server.admin_port = free_loopback_port();
    server.client_port = 8888;
    return server;
  }

  static void start(MachineServer& server) {
    server.process.emplace(kestrum_binary(),
                           std::vector<std::string>{"serve", "--data-root", server.root.string(),
                                                    "--admin-bind",
                                                    "127.0.0.1:" + std::to_string(server.admin_port)},
                           server.scratch);
    ASSERT_TRUE(wait_for_err(*server.process, kVersionLine)) << server.err();
  }

  static std::string call(const MachineServer& server, const std::string& method, const std::string& path,
                          const std::string& extra = "", const std::string& body = "") {
    return admin_call(server.admin_port, method, path, extra, body);
  }

  // Reads a settings page and saves `document` over it, as the page's save does.
  static void save_page(const MachineServer& server, const std::string& page, const std::string& document) {
    const std::string read = call(server, "GET", "/api/v1/admin/settings/" + page);
    const std::string revision = revision_of(read);
    ASSERT_FALSE(revision.empty()) << read;
    const std::string saved = call(server, "PUT", "/api/v1/admin/settings/" + page,
                                   "If-Match: \"" + revision + "\"\r\n", document);
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << page << ": " << saved << "\nread:\n" << read;
  }

  // Settings › Connection settings: the page's document with `port` in place of the one
  // the server could not bind.
  static void move_client_port(MachineServer& server, unsigned short port) {
    const std::string read = call(server, "GET", "/api/v1/admin/settings/listener");
    std::string document = document_of(read);
    const std::string from = R"({"address":"0.0.0.0","port":)" + std::to_string(server.client_port) + "}";
    const std::size_t at = document.find(from);
    ASSERT_NE(at, std::string::npos) << read;
    document.replace(at, from.size(), R"({"address":"0.0.0.0","port":)" + std::to_string(port) + "}");
    save_page(server, "listener", document);
    server.client_port = port;
  }

  // Settings › Server process › Restart: the same process comes back with a new start.
  static void restart_from_the_page(MachineServer& server) {
    const std::size_t starts = occurrences(server.err(), kVersionLine);
    const std::string restart = call(server, "POST", "/api/v1/admin/server-process/restart");
    ASSERT_TRUE(restart.starts_with("HTTP/1.1 202 ")) << restart;
    ASSERT_TRUE(wait_for_err_count(*server.process, kVersionLine, starts + 1, 120s)) << server.err();
    EXPECT_FALSE(server.process->ended()) << server.label;
  }

  // Step 1: the server's own name, then the restart.
  static void name_and_restart(MachineServer& server, const std::string& name) {
    save_page(server, "server-name", R"({"serverName":")" + name + R"(","displayName":""})");
    restart_from_the_page(server);
  }

  // Step 2: the pin, from the line of the latest start.
  static std::string pin_of(const MachineServer& server) {
    const std::string err = server.err();
    const std::string line = "KESTRUM_OPEN_NAP_TLS_FINGERPRINT fingerprint=";
    const std::size_t at = err.rfind(line);
    return at == std::string::npos ? std::string() : between(err.substr(at), line, '\n');
  }

  // Step 3: `from` adds `to` under `to_name`, with the README's fields.
  static void add_peer(const MachineServer& from, const MachineServer& to, const std::string& to_name,
                       const std::string& pin) {
    const std::string body = R"({"hostname":")" + to_name + R"(","port":)" + std::to_string(to.client_port) +
                             R"(,"enabled":true,"password":"one-link-password","authentication":"password",)"
                             R"("tlsFingerprint":")" + pin + R"(","lanOverrideIp":"127.0.0.1"})";
    const std::string added = call(from, "POST", "/api/v1/admin/linked-servers", "", body);
    ASSERT_TRUE(added.starts_with("HTTP/1.1 201 ")) << added;
  }

  // The README's curl line for an account, on `server`'s page.
  static void make_account(const MachineServer& server, const std::string& name, const std::string& password,
                           int level) {
    const std::string made =
        call(server, "POST", "/api/v1/admin/users/registered", "",
             R"({"username":")" + name + R"(","password":")" + password + R"(","level":)" + std::to_string(level) + "}");
    ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  }

  static bool wait_for_count(const MachineServer& server, const std::string& part, std::size_t count) {
    return wait_for_err_count(*server.process, part, count, 120s);
  }

  // Ends every server still running; a failed test shows what each one wrote.
  void TearDown() override {
    for (MachineServer& server : servers_) {
      if (!server.process) {
        continue;
      }
      server.process->signal(SIGINT);
      const ProcessResult result = server.process->wait();
      server.process.reset();
      EXPECT_EQ(result.exit_code, 0) << server.label << ":\n" << result.err;
      if (HasFailure()) {
        ADD_FAILURE() << server.label << "'s output:\n" << result.err;
      }
    }
  }

  std::deque<MachineServer> servers_;
};

TEST_F(LinkRecipeTest, TwoServersOnOneMachineFollowingTheReadmeLinkRestartAndStop) {
  MachineServer& north = add_server("north");
  MachineServer& south = add_server("south");
  start(north);
  start(south);

  // The second server cannot have the client port the first holds, and says so.
  EXPECT_TRUE(wait_for_err(*south.process,
                           "KESTRUM_OPENNAP_LISTENER_BIND_FAILED address=0.0.0.0 port=8888 "
                           "error=Address already in use\n",
                           10s))
      << south.err();
  EXPECT_NE(http_body(call(south, "GET", "/api/v1/status/open-nap-listeners")).find("OPENNAP_BIND_FAILED"),
            std::string::npos);
  // Connection settings give each a port of its own (the second's is the README's 8889),
  // served at once.
  ASSERT_NO_FATAL_FAILURE(move_client_port(north, free_loopback_port()));
  ASSERT_NO_FATAL_FAILURE(move_client_port(south, free_loopback_port()));
  EXPECT_TRUE(Client(north.client_port).connected()) << north.err();
  EXPECT_TRUE(Client(south.client_port).connected()) << south.err();

  ASSERT_NO_FATAL_FAILURE(name_and_restart(north, "north.example"));
  ASSERT_NO_FATAL_FAILURE(name_and_restart(south, "south.example"));
  const std::string north_pin = pin_of(north);
  const std::string south_pin = pin_of(south);
  ASSERT_EQ(north_pin.size(), 64U) << north.err();
  ASSERT_EQ(south_pin.size(), 64U) << south.err();

  // North's entry alone: south refuses it as not listed, and north says how far it came.
  ASSERT_NO_FATAL_FAILURE(add_peer(north, south, "south.example", south_pin));
  const std::string north_port = std::to_string(north.client_port);
  const std::string south_port = std::to_string(south.client_port);
  EXPECT_TRUE(wait_for_count(south, "KESTRUM_SERVER_LINK_REJECTED error_id=not-configured direction=inbound "
                                    "host=north.example port=" + north_port + "\n",
                             1))
      << south.err();
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_UNANSWERED direction=outbound host=south.example port=" +
                                        south_port + " stage=before-password\n",
                             1))
      << north.err();

  // The users, on the first before the link: it shares them.
  ASSERT_NO_FATAL_FAILURE(make_account(north, "alice", "secret1", 4));
  ASSERT_NO_FATAL_FAILURE(make_account(north, "bob", "bobpass1", 1));

  // South's entry too: each side logs the link up.
  ASSERT_NO_FATAL_FAILURE(add_peer(south, north, "north.example", north_pin));
  const std::string linked = "KESTRUM_SERVER_LINK_LINKED direction=";
  ASSERT_TRUE(wait_for_count(north, linked, 1)) << north.err();
  ASSERT_TRUE(wait_for_count(south, linked, 1)) << south.err();
  EXPECT_NE(north.err().find(" host=south.example port=" + south_port + " dialect=Kestrum tls=on\n"),
            std::string::npos)
      << north.err();
  std::string listed;
  for (int i = 0; i < 100 && listed.find(R"("state":"linked")") == std::string::npos; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(100ms);
    }
    listed = http_body(call(north, "GET", "/api/v1/admin/linked-servers"));
  }
  EXPECT_NE(listed.find(R"("state":"linked")"), std::string::npos) << listed;

  // Both first syncs carried the accounts both ways: bob is taken on the second too. The
  // side that dialled kept its own bans, its one line of the kind; a Kestrum pair takes
  // each other's accounts whichever side dialled.
  std::string again;
  for (int i = 0; i < 100 && !again.starts_with("HTTP/1.1 409 "); ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(100ms);
    }
    again = call(south, "POST", "/api/v1/admin/users/registered", "",
                 R"({"username":"bob","password":"bobpass1","level":1})");
  }
  EXPECT_TRUE(again.starts_with("HTTP/1.1 409 ")) << again;
  EXPECT_NE(again.find("registered_user_mutation_rejected"), std::string::npos) << again;
  const MachineServer& dialled_out = north.err().find(linked + "outbound") != std::string::npos ? north : south;
  EXPECT_TRUE(wait_for_count(dialled_out, "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8023 action=outbound-keep-own\n", 1))
      << dialled_out.err();
  EXPECT_EQ(north.err().find("SYNC_DISCARDED code=8025"), std::string::npos) << north.err();
  EXPECT_EQ(south.err().find("SYNC_DISCARDED code=8025"), std::string::npos) << south.err();

  // A user across the link, with the check client: bob on the second stays
  // online while alice on the first asks about him and writes to him.
  const std::filesystem::path python = on_path("python3");
  ASSERT_FALSE(python.empty()) << "the check client needs python3";
  const std::string client_text = readme_check_client();
  ASSERT_NE(client_text.find("--whois"), std::string::npos) << client_text;
  const std::filesystem::path client = north.scratch / "nap-check.py";
  std::ofstream(client) << client_text;
  ChildProcess bob(python, {client.string(), "--port", south_port, "--wait", "60", "bob", "bobpass1"},
                   std::filesystem::canonical(fresh_scratch("link-recipe-bob")));
  ASSERT_TRUE(wait_for_out(bob, "3 ").starts_with("3 ")) << bob.out_so_far();
  ASSERT_TRUE(wait_for_err(*south.process, "KESTRUM_LOGIN_ENDPOINT user=bob")) << south.err();
  // Bob's login reaches the first over the link before alice asks.
  std::string whois; // what alice's client printed
  for (int i = 0; i < 100 && whois.find(" south.example\n") == std::string::npos; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(100ms);
    }
    const ProcessResult alice = run_to_end(python, {client.string(), "--port", north_port, "--whois", "bob",
                                                    "alice", "secret1", "bob hello from the first"},
                                           std::filesystem::canonical(fresh_scratch("link-recipe-alice")));
    ASSERT_EQ(alice.exit_code, 0) << alice.err;
    ASSERT_TRUE(alice.out.starts_with("3 ")) << alice.out;
    whois = alice.out;
  }
  // 604: bob is online, on the second.
  EXPECT_NE(whois.find("604 bob \"User\""), std::string::npos) << whois;
  EXPECT_NE(whois.find(" south.example\n"), std::string::npos) << whois;
  EXPECT_NE(wait_for_out(bob, "205 alice hello from the first\n").find("205 alice hello from the first\n"),
            std::string::npos)
      << bob.out_so_far() << "\nalice's client printed:\n" << whois << "\nsouth:\n" << south.err();
  bob.signal(SIGTERM);
  (void)bob.wait();

  // South restarted from the page keeps its entry and links again; a SIGINT to the pid
  // it was started with stops the restarted server, and north sees the link end.
  ASSERT_NO_FATAL_FAILURE(restart_from_the_page(south));
  EXPECT_TRUE(wait_for_count(north, linked, 2)) << north.err();
  EXPECT_TRUE(wait_for_count(south, linked, 2)) << south.err();
  south.process->signal(SIGINT);
  const ProcessResult stopped = south.process->wait();
  south.process.reset();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(occurrences(stopped.err, kVersionLine), 3U) << stopped.err;
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_ENDED", 2)) << north.err();
  EXPECT_FALSE(Client(south.client_port).connected());
}

} // namespace
} // namespace link_recipe
} // namespace kestrum::e2e
