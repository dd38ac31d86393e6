#pragma once

// The server under test when kestrum_load starts it: a temporary data root set up with
// `init` and settings written straight to its database, then `serve`; optionally linked
// to a second such server.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sqlite3.h>
#include "bench/load/share_file_names.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "platform/file_limits.hpp"

#include "bench/load/load_run.hpp"

extern char** environ;

namespace kestrum::bench::load {

inline int spawn(const std::filesystem::path& program, const std::vector<std::string>& words,
          const std::filesystem::path& err_file) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies = words;
  for (auto& word : copies) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

inline int wait_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

inline bool run_sql(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  char* error = nullptr;
  const bool stored = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!stored) {
    std::fprintf(stderr, "kestrum_load: settings: %s\n", error ? error : "?");
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return stored;
}

// The server a linked run's server keeps a link row for.
struct LinkPeer {
  std::string fqdn;
  std::uint16_t port = 0;
  std::string fingerprint; // of its certificate, pinned: links between two servers use TLS
  bool dials = false;      // this side dials the peer (the other only accepts)
};

// Who a started server is. Two linked servers need names, console users and ids apart.
struct ServerPlan {
  std::string fqdn = "load.example";
  std::string cores; // empty: any core; else `serve` runs under `taskset -c cores`
  std::string console; // empty: the stored default
  std::string server_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  std::uint16_t port = 0; // 0: a free loopback port
};

constexpr std::string_view kLinkPassword = "load-link-secret";

inline std::string hex_blob(std::string_view bytes) {
  std::string out = "X'";
  for (const char c : bytes) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out + "'";
}

// The peer's `linked_servers` row, its passwords sealed under this installation's secret
// the way the server's own store seals them, the peer's certificate pinned.
inline std::optional<std::string> link_row_sql(const std::filesystem::path& database, const LinkPeer& peer) {
  auto db = kestrum::Database::open(database);
  if (!db) {
    return std::nullopt;
  }
  const auto cipher = kestrum::get_or_create_application_secret(*db);
  if (!cipher) {
    return std::nullopt;
  }
  const auto sealed = kestrum::seal_secret(*cipher, kLinkPassword);
  const auto remote = kestrum::seal_secret(*cipher, kLinkPassword);
  if (!sealed || !remote) {
    return std::nullopt;
  }
  return fmt::format("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
                     "remote_password_ciphertext, lan_override_ip, auto_reconnect, reconnect_seconds, "
                     "auth_mode, tls_fingerprint) VALUES ('{}', {}, 1, {}, {}, '127.0.0.1', {}, 1, "
                     "'password', '{}');",
                     peer.fqdn, peer.port, hex_blob(*sealed), hex_blob(*remote), peer.dials ? 1 : 0,
                     peer.fingerprint);
}

inline bool store_settings(const std::filesystem::path& database, const ServerPlan& plan, std::uint16_t port,
                    std::size_t sessions, std::uint64_t login_timeout_ms,
                    std::size_t registered_channels, bool consent) {
  const std::string listeners =
      fmt::format(R"({{"endpoints":[{{"address":"127.0.0.1","port":{}}}]}})", port);
  const std::string console =
      plan.console.empty() ? std::string() : fmt::format(R"("consoleUsername":"{}",)", plan.console);
  const std::string runtime = fmt::format(
      R"({{"serverFqdn":"{}",{}"maxSessions":{},"maxPayload":8192,)"
      R"("loginTimeoutMillis":{},"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{{"mode":"disabled"}},"unregisteredLevel":1,"announcementEnabled":false,)"
      // Every client may come from one address (--source): no limit per address.
      R"("maxConnectionsPerIp":0,)"
      // Every member says M lines within a minute: the flood check would muzzle it.
      R"("chatFloodEnabled":false,)"
      R"("updateCheckEnabled":false,)"
      R"("combinedQueryRateLimit":null{}}})",
      plan.fqdn, console, sessions, login_timeout_ms,
      consent ? R"(,"consent":{"enabled":true,"acceptPhrase":"I agree","body":"Type {phrase}"})"
              : "");
  const std::string identity = fmt::format(R"({{"serverId":"{}"}})", plan.server_id);
  std::string sql;
  for (const auto& [section, json] : {std::pair{"open_nap_listeners", listeners},
                                      std::pair{"open_nap_runtime", runtime},
                                      std::pair{"server_identity", identity}}) {
    sql += fmt::format("INSERT INTO app_settings (section, revision, json_value, updated_at, "
                       "updated_by) VALUES ('{}', 1, '{}', '2026-01-01T00:00:00.000Z', 'load');",
                       section, json);
  }
  // "#load" first, with room for every session, then the filler channels.
  for (std::size_t i = 0; i < registered_channels; ++i) {
    sql += fmt::format("INSERT INTO registered_channels (name, topic, is_private, min_level, "
                       "sort_order, member_limit) VALUES ('{}', 'load', 0, 1, {}, {});",
                       i == 0 ? std::string("#load") : fmt::format("#reg{:04}", i), i,
                       std::clamp<std::size_t>(sessions + 1, 2, 65535));
  }
  return run_sql(database, sql);
}

// A server started by the tool; stopped and its data root removed on destruction.
class StartedServer {
public:
  StartedServer(const std::filesystem::path& program, std::size_t sessions, std::uint64_t login_timeout_ms,
                std::size_t registered_channels, bool consent, const ServerPlan& plan = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    scratch_ = pattern;
    program_ = program;
    cores_ = plan.cores;
    const auto root = scratch_ / "root";
    const auto err = scratch_ / "server.err";
    const int init = spawn(program, {"init", "--data-dir", root.string()}, err);
    if (init < 0 || wait_exit(init) != 0) {
      std::fprintf(stderr, "kestrum_load: init failed (see %s)\n", err.c_str());
      return;
    }
    port_ = plan.port != 0 ? plan.port : free_loopback_port();
    if (!store_settings(root / "main.sqlite", plan, port_, sessions + 100, login_timeout_ms,
                        registered_channels, consent)) {
      return;
    }
    serve();
  }

  // Stops the server, stores its link row for `peer` and serves again; the link
  // configuration is read at start.
  bool link_to(const LinkPeer& peer) {
    stop();
    const auto database = scratch_ / "root" / "main.sqlite";
    const std::optional<std::string> row = link_row_sql(database, peer);
    if (!row || !run_sql(database, *row)) {
      std::fprintf(stderr, "kestrum_load: the link row could not be stored\n");
      return false;
    }
    serve();
    return running();
  }

  // The fingerprint of the certificate the server made at its first start, from its
  // "KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED ... fingerprint=<hex>" line.
  [[nodiscard]] std::string fingerprint() const {
    std::ifstream err(scratch_ / "server.err");
    const std::string written((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    const std::size_t line = written.find("KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED");
    const std::size_t at = line == std::string::npos ? line : written.find("fingerprint=", line);
    return at == std::string::npos ? std::string() : written.substr(at + 12, 64);
  }
  ~StartedServer() {
    stop();
    if (!scratch_.empty() && keep_ == false) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
    }
  }
  StartedServer(const StartedServer&) = delete;
  StartedServer& operator=(const StartedServer&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0 && port_ != 0; }

  // When the server has ended on its own (a crash, an exhausted limit), says so with the
  // end of its error output, which is removed with the data root.
  void report_if_gone() {
    if (pid_ <= 0) {
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      return;
    }
    pid_ = -1;
    std::printf("the server ended during the run (%s %d); the end of its error output:\n",
                WIFEXITED(status) ? "exit status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    print_output_tail();
  }
  // The last 20 lines of the server's error output.
  void print_output_tail() const {
    std::ifstream err(scratch_ / "server.err");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(err, line)) {
      lines.push_back(line);
    }
    const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::printf("  %s\n", lines[i].c_str());
    }
  }
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Waits up to `limit` until the server's error output holds `text`.
  [[nodiscard]] bool wait_for_output(std::string_view text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream err(scratch_ / "server.err");
      const std::string written((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
      if (written.find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

private:
  bool wait_listening() {
    asio::io_context io;
    for (int attempt = 0; attempt < 300; ++attempt) {
      tcp::socket probe(io);
      boost::system::error_code error;
      probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
      if (!error) {
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        keep_ = true; // leave the error file for a look
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void serve() {
    const auto err = scratch_ / "server.err";
    std::vector<std::string> words{"serve", "--data-root", (scratch_ / "root").string(), "--admin-bind",
                                   "127.0.0.1:0"};
    // taskset sets the cores before it becomes the server (same pid), so every thread the
    // server ever makes is confined to them.
    if (!cores_.empty()) {
      words.insert(words.begin(), {"-c", cores_, program_.string()});
    }
    pid_ = spawn(cores_.empty() ? program_ : std::filesystem::path("/usr/bin/taskset"), words, err);
    if (pid_ < 0 || !wait_listening()) {
      std::fprintf(stderr, "kestrum_load: the server did not start listening (see %s)\n", err.c_str());
      stop();
      port_ = 0;
    }
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      wait_exit(pid_);
      pid_ = -1;
    }
  }

  std::filesystem::path program_;
  std::string cores_;
  std::filesystem::path scratch_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool keep_ = false;
};

} // namespace kestrum::bench::load
