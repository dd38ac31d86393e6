// kestrum_load: opens many scripted OpenNap client connections on loopback and reports
// how fast the server takes them and what each session costs it in memory. Run by hand
// (built by `make bench`, never run by CI).
//
//   kestrum_load [--host 127.0.0.1] [--port P] [--connections N] [--concurrency C]
//                [--hold-seconds S] [--answer-timeout-seconds T] [--threads K]
//                [--mode login|im|channel|share] [--server-pid PID | --serve PATH-TO-KESTRUM]
//                [--login-timeout-ms M] [--messages M] [--window W]
//                [--registered-channels R] [--consent on|off]
//                [--files F] [--share-form 100|870] [--searches Q] [--search-clients K]
//                [--linked on|off]
//
// A run has two phases, each with at most C operations in flight:
//   1. connect: N TCP connections are opened and kept;
//   2. login:   every open connection sends one login (type 2) and waits for the first
//               answer frame: an acknowledgement (3), a login error (0), another type,
//               or the close of the connection (or nothing within T seconds).
// In mode im a third phase follows: connections 2k and 2k+1 (both logged in) form a
// pair, and each side sends M private messages (205) to the other, at most W in flight
// per direction: a side writes W messages at once and the other side reads until it has
// received W of them (other frames are skipped) before the next W go out. The phase
// reports the private messages received per second over the phase; a pair whose side
// stops reading or whose connection fails counts as failed and is left.
// In mode channel two phases follow: every logged-in connection joins the channel
// "#load" (type 400; the join counts when its 405 arrives) with at most C joins in
// flight, which reports joins per second; then every member sends M lines (402) into the
// channel, W at a time, while reading until it has received every member's M lines
// (403; each line goes to every member, the sender too), which reports deliveries per
// second. The server's memory is read before the joins and after the lines, for the
// memory each member costs. A server started with --serve holds "#load" as a registered
// channel with room for every connection, and R - 1 more registered channels (so each
// join installs R definitions).
// In mode share (the issue's run: --connections 100, the defaults F 2000, Q 400, K 10)
// every logged-in client publishes F files at once, as fast as the server reads them: one
// 100 per file, or with --share-form 870 batches of one folder's files (both forms real
// clients send), about 64 KiB per write. The server writes a session's files once it has
// been quiet for 10 seconds. Then the first client polls every 10 ms (a 214 and a search
// for the word only each client's last file holds) until the server counts all C x F files
// and the search finds every other client's last file; a session's files are written in
// order, so all of them are searchable then. It reports that moment measured from the last
// file sent (the end of the last client's last write), the time beyond the 10 quiet
// seconds, and files/s: all C x F files over that time beyond. Then searches run through
// the protocol (200, answered by 201 lines and one 202) over those files, cycling through a
// mix (a common word about 8% of the names hold, with the server's default result limit;
// two words; the rare word of the last files; a common word with MAX_RESULTS 100): Q
// searches from the first client alone, then Q from each of K clients at once (each starting
// at another kind). Each reports searches per second and the time to the 202 (p50, p99,
// max by nearest rank), and per kind the lines per search, the first line's p50 and the
// 202's p50 and p99. The server must allow unregistered logins and have no search rate
// limit ("combinedQueryRateLimit": null; --serve and bench/load/yardstick_server.sh set it).
// Then every connection is held S seconds and the server's resident memory (VmRSS of
// its process) is read again. Connection failures are counted, never fatal.
//
// With --linked on (mode im with --serve only) the tool starts two servers linked over
// loopback (plain TCP, password authentication; the second dials the first) and the two
// sides of each pair log in on different servers, so every private message goes through
// the sender's server, the link and the peer's delivery. The same run without it puts
// both sides on one server: the two figures compare link egress with local delivery. The
// memory figures are those of the first server.
//
// With --consent on, a server started by the tool requires login consent (phrase "I
// agree"): every login then also reads the user's stored consent state.
// With --serve the tool starts the server itself: `init` on a temporary data root,
// settings for one OpenNap listener on a free loopback port with room for N sessions
// and a login timeout of M ms (default 60000, so connections opened early in a long
// connect phase are still open when the logins go out), then `serve`; it stops the server (SIGINT) and removes the data root at the end.
//
// Wire format of what a client sends: a frame is a u16 little-endian payload length,
// a u16 little-endian type, then the payload; the login payload is
//   <nick> SP <password> SP <port> SP DQ <client> DQ SP <speed>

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
#include "persistence/app_secret.hpp"
#include "persistence/database.hpp"
#include "platform/file_limits.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What each connection does once it is open. A new mode adds a value here, its name in
// parse_mode and its script in run_script.
enum class LoadMode : std::uint8_t { Login, PrivateMessages, Channel, Share };

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t connections = 2000;
  std::size_t concurrency = 256;
  unsigned hold_seconds = 0;
  unsigned answer_timeout_seconds = 30;
  unsigned threads = 4;
  LoadMode mode = LoadMode::Login;
  std::optional<int> server_pid;
  std::optional<std::filesystem::path> serve_program;
  std::uint64_t login_timeout_ms = 60000; // of a server started with --serve
  std::size_t messages = 200; // im: private messages each side of a pair sends
  std::size_t window = 16;    // im: messages in flight per direction
  std::size_t registered_channels = 1; // channel: registered channels of a started server
  bool consent = false;                // a started server requires login consent
  std::size_t files = 2000;            // share: files each client publishes
  bool share_batches = false;          // share: 870 batches instead of one 100 per file
  std::size_t searches = 400;          // share: searches of each searching client
  std::size_t search_clients = 10;     // share: clients searching at once
  bool linked = false;                 // im: pairs split across two linked servers
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "kestrum_load: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fprintf(stderr,
               "usage: kestrum_load [--host H] [--port P] [--connections N] [--concurrency C]\n"
               "                    [--hold-seconds S] [--answer-timeout-seconds T] [--threads K]\n"
               "                    [--mode login|im|channel|share] [--server-pid PID | --serve PATH]\n"
               "                    [--login-timeout-ms M] [--messages M] [--window W]\n"
               "                    [--registered-channels R] [--consent on|off]\n"
               "                    [--files F] [--share-form 100|870] [--searches Q]\n"
               "                    [--search-clients K] [--linked on|off]\n");
  std::exit(2);
}

std::uint64_t number_option(std::string_view name, const char* text, std::uint64_t max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > max) {
    usage(fmt::format("{} needs a number up to {}", name, max));
  }
  return value;
}

std::optional<LoadMode> parse_mode(std::string_view text) {
  if (text == "login") {
    return LoadMode::Login;
  }
  if (text == "im") {
    return LoadMode::PrivateMessages;
  }
  if (text == "channel") {
    return LoadMode::Channel;
  }
  if (text == "share") {
    return LoadMode::Share;
  }
  return std::nullopt;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      usage(fmt::format("{} needs a value", name));
    }
    const char* value = argv[i + 1];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = static_cast<std::uint16_t>(number_option(name, value, 65535));
    } else if (name == "--connections") {
      options.connections = number_option(name, value, 1'000'000);
    } else if (name == "--concurrency") {
      options.concurrency = std::max<std::uint64_t>(1, number_option(name, value, 100'000));
    } else if (name == "--hold-seconds") {
      options.hold_seconds = static_cast<unsigned>(number_option(name, value, 86'400));
    } else if (name == "--answer-timeout-seconds") {
      options.answer_timeout_seconds =
          static_cast<unsigned>(std::max<std::uint64_t>(1, number_option(name, value, 3600)));
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(std::max<std::uint64_t>(1, number_option(name, value, 256)));
    } else if (name == "--mode") {
      const auto mode = parse_mode(value);
      if (!mode) {
        usage("unknown --mode (known: login, im, channel, share)");
      }
      options.mode = *mode;
    } else if (name == "--server-pid") {
      options.server_pid = static_cast<int>(number_option(name, value, 4'194'304));
    } else if (name == "--login-timeout-ms") {
      options.login_timeout_ms = std::max<std::uint64_t>(1, number_option(name, value, 3'600'000));
    } else if (name == "--messages") {
      options.messages = number_option(name, value, 100'000'000);
    } else if (name == "--window") {
      options.window = std::max<std::uint64_t>(1, number_option(name, value, 4096));
    } else if (name == "--registered-channels") {
      options.registered_channels = std::max<std::uint64_t>(1, number_option(name, value, 1023));
    } else if (name == "--consent") {
      if (std::string_view(value) != "on" && std::string_view(value) != "off") {
        usage("--consent takes on or off");
      }
      options.consent = std::string_view(value) == "on";
    } else if (name == "--files") {
      options.files = number_option(name, value, 10'000'000);
    } else if (name == "--share-form") {
      if (std::string_view(value) != "100" && std::string_view(value) != "870") {
        usage("--share-form takes 100 or 870");
      }
      options.share_batches = std::string_view(value) == "870";
    } else if (name == "--searches") {
      options.searches = number_option(name, value, 10'000'000);
    } else if (name == "--search-clients") {
      options.search_clients = std::max<std::uint64_t>(1, number_option(name, value, 100'000));
    } else if (name == "--linked") {
      if (std::string_view(value) != "on" && std::string_view(value) != "off") {
        usage("--linked takes on or off");
      }
      options.linked = std::string_view(value) == "on";
    } else if (name == "--serve") {
      options.serve_program = std::filesystem::absolute(value);
    } else {
      usage(fmt::format("unknown option {}", name));
    }
  }
  if (options.server_pid && options.serve_program) {
    usage("--server-pid and --serve exclude each other");
  }
  if (options.linked && (!options.serve_program || options.mode != LoadMode::PrivateMessages)) {
    usage("--linked on needs --serve and --mode im");
  }
  if (!options.serve_program && options.port == 0) {
    usage("--port is needed unless --serve starts the server");
  }
  return options;
}

// --- The server under test --------------------------------------------------------------

// Reads the resident memory (VmRSS) of one process. The status file is opened once, up
// front: once the connections are open this process may have no descriptor left.
class ResidentMemory {
public:
  explicit ResidentMemory(int pid) : fd_(::open(fmt::format("/proc/{}/status", pid).c_str(), O_RDONLY)) {}
  ~ResidentMemory() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ResidentMemory(const ResidentMemory&) = delete;
  ResidentMemory& operator=(const ResidentMemory&) = delete;

  // Bytes now; none when the process is gone or the file cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> bytes() const {
    if (fd_ < 0) {
      return std::nullopt;
    }
    std::array<char, 8192> buffer{};
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t at = text.find("VmRSS:");
    if (at == std::string_view::npos) {
      return std::nullopt; // a process that has ended has no resident set
    }
    return std::strtoull(buffer.data() + at + 6, nullptr, 10) * 1024;
  }

private:
  int fd_;
};

int spawn(const std::filesystem::path& program, const std::vector<std::string>& words,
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

int wait_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool run_sql(const std::filesystem::path& database, const std::string& sql) {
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
  std::string console; // empty: the stored default
  std::string server_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  std::uint16_t port = 0; // 0: a free loopback port
};

constexpr std::string_view kLinkPassword = "load-link-secret";

std::string hex_blob(std::string_view bytes) {
  std::string out = "X'";
  for (const char c : bytes) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
  return out + "'";
}

// The peer's `linked_servers` row, its passwords sealed under this installation's secret
// the way the server's own store seals them, the peer's certificate pinned.
std::optional<std::string> link_row_sql(const std::filesystem::path& database, const LinkPeer& peer) {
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

bool store_settings(const std::filesystem::path& database, const ServerPlan& plan, std::uint16_t port,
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
    pid_ = spawn(program_, {"serve", "--data-root", (scratch_ / "root").string(), "--admin-bind", "127.0.0.1:0"},
                 err);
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
  std::filesystem::path scratch_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool keep_ = false;
};

// --- The clients -----------------------------------------------------------------------

struct Counters {
  std::atomic<std::size_t> connected{0};
  std::atomic<std::size_t> connect_failed{0};
  std::atomic<std::size_t> accepted{0};     // answered 3
  std::atomic<std::size_t> refused{0};      // answered 0
  std::atomic<std::size_t> other_answer{0}; // answered with another type
  std::atomic<std::size_t> closed{0};       // closed (or reset) before answering
  std::atomic<std::size_t> read_failed{0};  // another read error (counted apart)
  std::atomic<std::size_t> timed_out{0};    // no answer within the timeout
  std::atomic<std::size_t> send_failed{0};
  // im mode
  std::atomic<std::size_t> pairs{0};         // pairs with both sides logged in
  std::atomic<std::size_t> pairs_failed{0};  // pairs that stopped early
  std::atomic<std::size_t> im_received{0};   // private messages that arrived
  std::atomic<std::size_t> im_timed_out{0};  // waits for a batch that ran out of time
  // channel mode
  std::atomic<std::size_t> joined{0};        // joins answered with 405
  std::atomic<std::size_t> join_failed{0};   // joins that ended otherwise
  std::atomic<std::size_t> lines_received{0}; // channel lines (403) that arrived
  std::atomic<std::size_t> members_short{0};  // members that did not get every line
};

std::string encode_frame(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(type & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  out.append(payload);
  return out;
}

struct Run {
  Options options;
  // One context for the whole run: the sockets opened in the connect phase live on it.
  // Declared before the sockets, so they are closed before it goes.
  asio::io_context io{4};
  tcp::endpoint server;
  std::optional<tcp::endpoint> linked_server; // linked run: where the odd connections go
  std::vector<std::unique_ptr<tcp::socket>> sockets; // slot i: connection i (null if failed)
  std::vector<std::uint8_t> logged_in;               // slot i: connection i was accepted
  std::vector<std::uint8_t> in_channel;              // slot i: connection i joined "#load"
  std::atomic<std::size_t> next{0};
  Counters counters;
  std::uint16_t data_port = 6699; // what each login announces
};

asio::awaitable<void> connect_worker(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.options.connections) {
      co_return;
    }
    auto socket = std::make_unique<tcp::socket>(executor);
    // In a linked run the two sides of each pair (2k, 2k + 1) are on different servers.
    const tcp::endpoint& server = run.linked_server && index % 2 == 1 ? *run.linked_server : run.server;
    auto [error] = co_await socket->async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (error) {
      run.counters.connect_failed.fetch_add(1);
      continue;
    }
    run.counters.connected.fetch_add(1);
    run.sockets[index] = std::move(socket);
  }
}

// The first answer to a login: reads one frame header, or learns of the close.
asio::awaitable<void> await_login_answer(Run& run, std::size_t index, tcp::socket& socket) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::seconds(run.options.answer_timeout_seconds));
  // Shared with the timer's handler, which may run after this frame is gone. The worker
  // runs on its own strand, so the handler never races the read.
  auto timed_out = std::make_shared<bool>(false);
  deadline.async_wait([timed_out, &socket](boost::system::error_code error) {
    if (!error) {
      *timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<unsigned char, 4> header{};
  auto [error, got] = co_await asio::async_read(socket, asio::buffer(header),
                                                asio::as_tuple(asio::use_awaitable));
  if (!error) {
    // The answer's payload is read too, so that later phases start at a frame boundary.
    std::string payload(header[0] | (header[1] << 8), '\0');
    auto [body_error, body] = co_await asio::async_read(socket, asio::buffer(payload),
                                                        asio::as_tuple(asio::use_awaitable));
    error = body_error;
  }
  deadline.cancel();
  if (error) {
    if (*timed_out) {
      run.counters.timed_out.fetch_add(1);
    } else if (error == asio::error::eof || error == asio::error::connection_reset) {
      run.counters.closed.fetch_add(1);
    } else if (run.counters.read_failed.fetch_add(1) == 0) {
      std::fprintf(stderr, "kestrum_load: first read error: %s\n", error.message().c_str());
    }
    co_return;
  }
  const unsigned type = header[2] | (header[3] << 8);
  if (type == 3) {
    run.counters.accepted.fetch_add(1);
    run.logged_in[index] = 1;
  } else if (type == 0) {
    run.counters.refused.fetch_add(1);
  } else {
    run.counters.other_answer.fetch_add(1);
  }
}

std::string nick_of(std::size_t index) { return fmt::format("load{:06}", index); }

asio::awaitable<void> login_script(Run& run, std::size_t index, tcp::socket& socket) {
  const std::string login = encode_frame(
      2, fmt::format("{} secret{} {} \"kestrum_load 1\" 4", nick_of(index), index, run.data_port));
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(login),
                                                  asio::as_tuple(asio::use_awaitable));
  if (error) {
    run.counters.send_failed.fetch_add(1);
    co_return;
  }
  co_await await_login_answer(run, index, socket);
}

// --- Private messages between pairs (mode im) --------------------------------------------

// Sends `count` private messages to `partner` in one write.
asio::awaitable<bool> send_private_messages(tcp::socket& socket, const std::string& partner,
                                            std::size_t first, std::size_t count) {
  std::string batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch += encode_frame(205, fmt::format("{} message {} from the load tool", partner, first + i));
  }
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(batch),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Reads frames until `count` frames of `type` whose payload starts with `head` have
// arrived (other frames are skipped); the number that arrived (fewer on a read error or
// when the time runs out, which counts in `timeouts` when given).
asio::awaitable<std::size_t> read_until_frames(Run& run, tcp::socket& socket, unsigned type,
                                               std::string_view head, std::size_t count,
                                               std::atomic<std::size_t>* timeouts = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, std::chrono::seconds(run.options.answer_timeout_seconds));
  auto timed_out = std::make_shared<bool>(false);
  deadline.async_wait([timed_out, &socket](boost::system::error_code error) {
    if (!error) {
      *timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::size_t received = 0;
  std::string payload;
  while (received < count) {
    std::array<unsigned char, 4> header{};
    auto [error, got] = co_await asio::async_read(socket, asio::buffer(header),
                                                  asio::as_tuple(asio::use_awaitable));
    if (error) {
      break;
    }
    payload.resize(header[0] | (header[1] << 8));
    auto [body_error, body] = co_await asio::async_read(socket, asio::buffer(payload),
                                                        asio::as_tuple(asio::use_awaitable));
    if (body_error) {
      break;
    }
    if ((header[2] | (header[3] << 8)) == type && payload.starts_with(head)) {
      ++received;
    }
  }
  deadline.cancel();
  if (*timed_out && timeouts != nullptr) {
    timeouts->fetch_add(1);
  }
  co_return received;
}

// Reads frames until `count` private messages (205) from another load client have
// arrived (a login greeting may come as a 205 too, so only the partner's count).
asio::awaitable<std::size_t> receive_private_messages(Run& run, tcp::socket& socket,
                                                      std::size_t count) {
  const std::size_t received =
      co_await read_until_frames(run, socket, 205, "load", count, &run.counters.im_timed_out);
  run.counters.im_received.fetch_add(received);
  co_return received;
}

// One direction of a pair: `from` sends M messages to `to`'s nick, W at a time, each
// batch read by `to` before the next. False when the direction stopped early.
asio::awaitable<bool> message_direction(Run& run, tcp::socket& from, tcp::socket& to,
                                        std::string partner) {
  using namespace asio::experimental::awaitable_operators;
  const std::size_t total = run.options.messages;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t count = std::min(run.options.window, total - sent);
    auto [written, received] =
        co_await (send_private_messages(from, partner, sent, count) &&
                  receive_private_messages(run, to, count));
    if (!written || received != count) {
      co_return false;
    }
    sent += count;
  }
  co_return true;
}

asio::awaitable<void> pair_worker(Run& run) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const std::size_t pair = run.next.fetch_add(1);
    const std::size_t a = 2 * pair;
    const std::size_t b = a + 1;
    if (b >= run.options.connections) {
      co_return;
    }
    if (!run.sockets[a] || !run.sockets[b] || !run.logged_in[a] || !run.logged_in[b]) {
      continue;
    }
    run.counters.pairs.fetch_add(1);
    // Named first: a temporary string passed to a coroutine inside a co_await expression
    // is miscompiled by g++ 12.
    std::string nick_a = nick_of(a);
    std::string nick_b = nick_of(b);
    auto [forward, backward] =
        co_await (message_direction(run, *run.sockets[a], *run.sockets[b], std::move(nick_b)) &&
                  message_direction(run, *run.sockets[b], *run.sockets[a], std::move(nick_a)));
    if (!forward || !backward) {
      run.counters.pairs_failed.fetch_add(1);
    }
  }
}

// --- One channel (mode channel) ------------------------------------------------------------

constexpr std::string_view kLoadChannel = "#load";

asio::awaitable<void> join_worker(Run& run) {
  for (;;) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.options.connections) {
      co_return;
    }
    if (!run.sockets[index] || !run.logged_in[index]) {
      continue;
    }
    tcp::socket& socket = *run.sockets[index];
    const std::string join = encode_frame(400, kLoadChannel);
    auto [error, sent] = co_await asio::async_write(socket, asio::buffer(join),
                                                    asio::as_tuple(asio::use_awaitable));
    std::string head(kLoadChannel);
    if (!error && co_await read_until_frames(run, socket, 405, head, 1) == 1) {
      run.counters.joined.fetch_add(1);
      run.in_channel[index] = 1;
    } else {
      run.counters.join_failed.fetch_add(1);
    }
  }
}

// Sends M lines into the channel, W per write.
asio::awaitable<bool> send_channel_lines(Run& run, tcp::socket& socket, std::size_t index) {
  const std::size_t total = run.options.messages;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t count = std::min(run.options.window, total - sent);
    std::string batch;
    for (std::size_t i = 0; i < count; ++i) {
      batch += encode_frame(402, fmt::format("{} line {} of {}", kLoadChannel, sent + i, index));
    }
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(batch),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return false;
    }
    sent += count;
  }
  co_return true;
}

// One member: sends its lines and reads every member's lines.
asio::awaitable<void> channel_member(Run& run, std::size_t index, std::size_t members) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& socket = *run.sockets[index];
  const std::size_t expected = members * run.options.messages;
  std::string head = fmt::format("{} load", kLoadChannel);
  auto [sent, received] = co_await (send_channel_lines(run, socket, index) &&
                                    read_until_frames(run, socket, 403, head, expected));
  run.counters.lines_received.fetch_add(received);
  if (!sent || received != expected) {
    run.counters.members_short.fetch_add(1);
  }
}

// Runs every member at once (a member that waited for a worker would hold up all others).
Clock::duration run_channel_phase(Run& run) {
  run.io.restart();
  std::size_t members = 0;
  for (const std::uint8_t in : run.in_channel) {
    members += in;
  }
  for (std::size_t i = 0; i < run.in_channel.size(); ++i) {
    if (run.in_channel[i] != 0) {
      asio::co_spawn(asio::make_strand(run.io), channel_member(run, i, members), asio::detached);
    }
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < run.options.threads; ++i) {
    threads.emplace_back([&run] { run.io.run(); });
  }
  run.io.run();
  for (auto& thread : threads) {
    thread.join();
  }
  return Clock::now() - start;
}

asio::awaitable<void> run_script(Run& run, std::size_t index, tcp::socket& socket) {
  // Every mode logs in first; the private-message mode has a phase of its own after.
  switch (run.options.mode) {
  case LoadMode::Login:
  case LoadMode::PrivateMessages:
  case LoadMode::Channel:
  case LoadMode::Share:
    co_await login_script(run, index, socket);
    break;
  }
}

asio::awaitable<void> script_worker(Run& run) {
  for (;;) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.options.connections) {
      co_return;
    }
    if (run.sockets[index]) {
      co_await run_script(run, index, *run.sockets[index]);
    }
  }
}

// Runs `worker` C times side by side on `threads` threads; returns the elapsed time.
template <typename Worker>
Clock::duration run_phase(Run& run, Worker worker) {
  run.io.restart();
  run.next = 0;
  const std::size_t workers = std::min(run.options.concurrency, std::max<std::size_t>(1, run.options.connections));
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker on a strand of its own: its socket, timer and coroutine never run on
    // two threads at once.
    asio::co_spawn(asio::make_strand(run.io), worker(run), asio::detached);
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < run.options.threads; ++i) {
    threads.emplace_back([&run] { run.io.run(); });
  }
  run.io.run();
  for (auto& thread : threads) {
    thread.join();
  }
  return Clock::now() - start;
}

double per_second(std::size_t count, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

std::string memory_text(std::optional<std::uint64_t> bytes) {
  return bytes ? fmt::format("{:.1f} MiB", static_cast<double>(*bytes) / (1024.0 * 1024.0)) : "unknown";
}

// --- Publishing and searching (mode share) ----------------------------------------------

using kestrum::bench::kShareLastWord;
using kestrum::bench::share_file;
using kestrum::bench::ShareFile;

// The server writes a session's spooled files once it has been quiet this long.
constexpr auto kShareQuietDelay = 10s;
// Bytes of share frames per write while publishing, and the payload of one 870 batch
// (below the smallest maximum payload a server is set to).
constexpr std::size_t kShareWriteBytes = 64 * 1024;
constexpr std::size_t kShareBatchPayload = 2000;

constexpr std::string_view kShareChecksum = "0123456789abcdef0123456789abcdef";

// A client's whole list as share frames (100 per file, or 870 batches of one folder's
// files), cut into writes of about kShareWriteBytes.
std::vector<std::string> share_writes(std::size_t client, std::size_t files, bool batches) {
  std::vector<std::string> writes(1);
  const auto add_frame = [&writes](std::uint16_t type, std::string_view payload) {
    if (writes.back().size() >= kShareWriteBytes) {
      writes.emplace_back();
    }
    writes.back() += encode_frame(type, payload);
  };
  std::string batch;
  std::string batch_directory;
  for (std::size_t file = 0; file < files; ++file) {
    const ShareFile f = share_file(client, file, files);
    const std::string entry = fmt::format("\"{}\" {} {} 128 44100 {}", batches ? f.name : f.directory + f.name,
                                          kShareChecksum, f.size, 180 + f.size % 120);
    if (!batches) {
      add_frame(100, entry);
      continue;
    }
    if (!batch.empty() && (f.directory != batch_directory || batch.size() + entry.size() + 1 > kShareBatchPayload)) {
      add_frame(870, batch);
      batch.clear();
    }
    if (batch.empty()) {
      batch_directory = f.directory;
      batch = fmt::format("\"{}\"", f.directory);
    }
    batch += ' ';
    batch += entry;
  }
  if (!batch.empty()) {
    add_frame(870, batch);
  }
  return writes;
}

// Frames of one connection through a buffer of its own: a read takes whatever has
// arrived, so a long answer costs this tool few system calls and the latencies stay the
// server's.
class FrameReader {
public:
  explicit FrameReader(tcp::socket& socket) : socket_(socket), buffer_(256 * 1024) {}

  struct Frame {
    unsigned type = 0;
    std::string_view payload; // valid until the next call
  };

  // The next frame, or the read error (operation_aborted when a deadline cancelled it).
  asio::awaitable<std::expected<Frame, boost::system::error_code>> next() {
    begin_ += consumed_;
    consumed_ = 0;
    for (;;) {
      const std::size_t held = end_ - begin_;
      if (held >= 4) {
        const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        const std::size_t length = head[0] | (head[1] << 8);
        if (held >= 4 + length) {
          consumed_ = 4 + length;
          co_return Frame{static_cast<unsigned>(head[2] | (head[3] << 8)),
                          std::string_view(buffer_.data() + begin_ + 4, length)};
        }
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, held);
        begin_ = 0;
        end_ = held;
      }
      auto [error, got] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                           asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return std::unexpected(error);
      }
      end_ += got;
    }
  }

private:
  tcp::socket& socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
};

// Cancels the socket's reads when the time runs out (the handler may outlive the caller's
// frame, so what it touches is shared); cancel() disarms it.
class ReadDeadline {
public:
  ReadDeadline(const asio::any_io_executor& executor, tcp::socket& socket, Clock::duration limit)
      : timer_(executor, limit) {
    timer_.async_wait([expired = expired_, &socket](boost::system::error_code error) {
      if (!error) {
        *expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }
    });
  }
  ~ReadDeadline() { timer_.cancel(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  [[nodiscard]] bool expired() const { return *expired_; }

private:
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

struct SearchKind {
  const char* name;
  std::string query; // the 200 payload
};

// The mix every searching client cycles through, each client from another start.
std::vector<SearchKind> share_search_mix() {
  return {
      {"common word", "FILENAME CONTAINS \"love\""},
      {"two words", "FILENAME CONTAINS \"queen night\""},
      {"rare word", fmt::format("FILENAME CONTAINS \"{}\"", kShareLastWord)},
      {"MAX_RESULTS 100", "FILENAME CONTAINS \"dream\" MAX_RESULTS 100"},
  };
}

struct SearchSample {
  std::size_t kind = 0;
  double first_ms = 0; // the first 201 line (the end when there is none)
  double end_ms = 0;   // the 202
  std::size_t lines = 0;
};

struct ShareLoad {
  std::size_t files = 0;
  bool batches = false;
  std::vector<std::unique_ptr<FrameReader>> readers; // slot i: connection i's, once it reads
  std::atomic<std::int64_t> last_sent_ns{0};         // since the phase's start
  std::vector<std::uint8_t> published;               // slot i: connection i sent every file
  std::atomic<std::size_t> publishers{0};            // clients whose every file went out
  std::atomic<std::size_t> publish_failed{0};
  std::atomic<std::size_t> searches_failed{0};       // no 202 in time, or the connection failed
  Clock::time_point phase_start;
  std::vector<std::vector<SearchSample>> samples;    // per searching client
};

FrameReader& reader_of(Run& run, ShareLoad& load, std::size_t index) {
  if (!load.readers[index]) {
    load.readers[index] = std::make_unique<FrameReader>(*run.sockets[index]);
  }
  return *load.readers[index];
}

asio::awaitable<void> publish_files(Run& run, ShareLoad& load, std::size_t index) {
  const std::vector<std::string> writes = share_writes(index, load.files, load.batches);
  for (const std::string& bytes : writes) {
    auto [error, sent] = co_await asio::async_write(*run.sockets[index], asio::buffer(bytes),
                                                    asio::as_tuple(asio::use_awaitable));
    if (error) {
      load.publish_failed.fetch_add(1);
      co_return;
    }
  }
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - load.phase_start).count();
  std::int64_t last = load.last_sent_ns.load();
  while (at > last && !load.last_sent_ns.compare_exchange_weak(last, at)) {
  }
  load.published[index] = 1;
  load.publishers.fetch_add(1);
}

// Sends one search and reads its answer up to the 202; none when it did not end in time.
asio::awaitable<std::optional<SearchSample>> timed_search(Run& run, ShareLoad& load, std::size_t index,
                                                          const std::string& frame) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
  const auto start = Clock::now();
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  SearchSample sample;
  for (;;) {
    auto frame_read = co_await reader.next();
    if (!frame_read) {
      co_return std::nullopt;
    }
    if (frame_read->type != 201 && frame_read->type != 202) {
      continue;
    }
    const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (sample.lines == 0) {
      sample.first_ms = at;
    }
    if (frame_read->type == 202) {
      sample.end_ms = at;
      co_return sample;
    }
    ++sample.lines;
  }
}

// Sends `request` and counts the `line` frames of its answer up to the `end` frame;
// nothing when the write or a read fails first.
asio::awaitable<std::optional<std::size_t>> count_answer_lines(tcp::socket& socket, FrameReader& reader,
                                                               std::string request, unsigned line, unsigned end) {
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::nullopt;
  }
  std::size_t lines = 0;
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      co_return std::nullopt;
    }
    if (frame->type == line) {
      ++lines;
    } else if (frame->type == end) {
      co_return lines;
    }
  }
}

// Polls with client `index` until every file is searchable: a search for the word only
// each client's last file holds finds every other publisher's (a session's files are
// written in order, so its last file found means all of them are; verify_published checks
// that afterwards). Sets `searchable` to the time of the answer that showed it, since the
// phase's start; leaves it empty when `limit` passed first.
asio::awaitable<void> await_searchable(Run& run, ShareLoad& load, std::size_t index, std::size_t markers,
                                       Clock::duration limit,
                                       std::optional<Clock::duration>* searchable) {
  auto executor = co_await asio::this_coro::executor;
  const std::string poll =
      encode_frame(200, fmt::format("FILENAME CONTAINS \"{}\" MAX_RESULTS {}", kShareLastWord, markers + 100));
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  asio::steady_timer pause(executor);
  while (Clock::now() - load.phase_start < limit) {
    const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
    const auto found = co_await count_answer_lines(socket, reader, poll, 201, 202);
    if (!found) {
      co_return;
    }
    if (*found >= markers) {
      *searchable = Clock::now() - load.phase_start;
      co_return;
    }
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Browses (211) every other client that published, one after another, and adds the
// files each lists (212 lines up to its 213) to `listed`; a browse that fails counts none.
asio::awaitable<void> verify_published(Run& run, ShareLoad& load, std::size_t index, std::uint64_t* listed) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket& socket = *run.sockets[index];
  FrameReader& reader = reader_of(run, load, index);
  for (std::size_t other = 0; other < load.published.size(); ++other) {
    if (other == index || load.published[other] == 0) {
      continue;
    }
    const ReadDeadline deadline(executor, socket, std::chrono::seconds(run.options.answer_timeout_seconds));
    const auto lines = co_await count_answer_lines(socket, reader, encode_frame(211, nick_of(other)), 212, 213);
    if (!lines) {
      co_return;
    }
    *listed += *lines;
  }
}

// One searching client: `count` searches back to back through the mix, from kind `first`.
asio::awaitable<void> search_client(Run& run, ShareLoad& load, std::size_t index, std::size_t count,
                                    std::size_t first, std::vector<SearchSample>& samples) {
  const std::vector<SearchKind> mix = share_search_mix();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t kind = (first + i) % mix.size();
    const std::string frame = encode_frame(200, mix[kind].query);
    auto sample = co_await timed_search(run, load, index, frame);
    if (!sample) {
      load.searches_failed.fetch_add(1);
      co_return; // the connection's reads are no longer at a frame boundary
    }
    sample->kind = kind;
    samples.push_back(*sample);
  }
}

// Runs `start(index)` for each client in `clients` at once, each on a strand of its own.
template <typename Start>
Clock::duration run_share_clients(Run& run, const std::vector<std::size_t>& clients, Start start) {
  run.io.restart();
  for (const std::size_t index : clients) {
    asio::co_spawn(asio::make_strand(run.io), start(index), asio::detached);
  }
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < run.options.threads; ++i) {
    threads.emplace_back([&run] { run.io.run(); });
  }
  run.io.run();
  for (auto& thread : threads) {
    thread.join();
  }
  return Clock::now() - began;
}

double nearest_rank(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// One search phase: `searchers` clients at once, `count` searches each; prints the
// latencies of all searches and of each kind.
void run_search_phase(Run& run, ShareLoad& load, const std::vector<std::size_t>& searchers, std::size_t count) {
  load.samples.assign(searchers.size(), {});
  load.searches_failed = 0;
  std::vector<std::size_t> slots(searchers.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i] = i;
  }
  const auto elapsed = run_share_clients(run, slots, [&](std::size_t slot) {
    return search_client(run, load, searchers[slot], count, slot, load.samples[slot]);
  });
  const std::vector<SearchKind> mix = share_search_mix();
  std::vector<double> ends;
  std::vector<std::vector<double>> kind_ends(mix.size());
  std::vector<std::vector<double>> kind_firsts(mix.size());
  std::vector<std::size_t> kind_lines(mix.size());
  for (const auto& client : load.samples) {
    for (const SearchSample& sample : client) {
      ends.push_back(sample.end_ms);
      kind_ends[sample.kind].push_back(sample.end_ms);
      kind_firsts[sample.kind].push_back(sample.first_ms);
      kind_lines[sample.kind] += sample.lines;
    }
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("search, %zu client%s at once: %zu searches in %.3f s (%.0f/s), %zu failed; "
              "to the 202: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              searchers.size(), searchers.size() == 1 ? "" : "s", ends.size(), seconds,
              seconds > 0 ? static_cast<double>(ends.size()) / seconds : 0.0, load.searches_failed.load(),
              nearest_rank(ends, 0.5), nearest_rank(ends, 0.99), nearest_rank(ends, 1.0));
  for (std::size_t kind = 0; kind < mix.size(); ++kind) {
    const std::size_t n = kind_ends[kind].size();
    std::printf("  %-16s %5zu searches, %6.0f lines each; first line p50 %7.2f ms; 202 p50 %7.2f ms, "
                "p99 %7.2f ms\n",
                mix[kind].name, n, n > 0 ? static_cast<double>(kind_lines[kind]) / static_cast<double>(n) : 0.0,
                nearest_rank(kind_firsts[kind], 0.5), nearest_rank(kind_ends[kind], 0.5),
                nearest_rank(kind_ends[kind], 0.99));
  }
}

// The data port every client of the share mode announces. The server probes it at login
// and offers a client's files to another that cannot reach it either only when one of
// them is reachable, so clients that all looked firewalled would find nothing. Answers
// every connection with '1', as a reachable client does, then closes it.
class AnsweringDataPort {
public:
  AnsweringDataPort() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error || closing_) {
          return;
        }
        const char answer = '1';
        asio::write(socket, asio::buffer(&answer, 1), error);
      }
    });
  }
  ~AnsweringDataPort() {
    closing_ = true;
    // A blocking accept may not see a cancel; a connection wakes it.
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
    thread_.join();
  }
  AnsweringDataPort(const AnsweringDataPort&) = delete;
  AnsweringDataPort& operator=(const AnsweringDataPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// The share mode's phases after the logins: every logged-in client publishes its files at
// once, the first one polls until all are searchable, then the searches run from one
// client and from several at once.
void run_share_phases(Run& run, const std::optional<ResidentMemory>& memory) {
  ShareLoad load;
  load.files = run.options.files;
  load.batches = run.options.share_batches;
  load.readers.resize(run.options.connections);
  load.published.assign(run.options.connections, 0);
  std::vector<std::size_t> clients;
  for (std::size_t i = 0; i < run.options.connections; ++i) {
    if (run.sockets[i] && run.logged_in[i]) {
      clients.push_back(i);
    }
  }
  if (clients.empty() || load.files == 0) {
    std::printf("share: no logged-in client or no files to publish\n");
    return;
  }
  // The login greetings arrive before the lists go out.
  std::this_thread::sleep_for(1s);
  const auto memory_before = memory ? memory->bytes() : std::nullopt;
  load.phase_start = Clock::now();
  const auto publish_time =
      run_share_clients(run, clients, [&](std::size_t index) { return publish_files(run, load, index); });
  const std::size_t publishers = load.publishers.load();
  const std::uint64_t files = publishers * load.files;
  const double last_sent = static_cast<double>(load.last_sent_ns.load()) / 1e9;
  std::printf("publish: %zu clients sent %zu files each (%s) in %.3f s (%.0f files/s sent); %zu failed\n",
              publishers, load.files, load.batches ? "870 batches" : "one 100 per file",
              std::chrono::duration<double>(publish_time).count(), per_second(files, publish_time),
              load.publish_failed.load());

  // Every other publisher's last file; the prober's own files are not offered to it.
  const std::size_t prober = clients.front();
  const std::size_t markers = publishers - load.published[prober];
  std::optional<Clock::duration> searchable;
  run_share_clients(run, {prober}, [&](std::size_t index) {
    return await_searchable(run, load, index, markers, kShareQuietDelay + 600s, &searchable);
  });
  if (!searchable) {
    std::printf("searchable: not every file was searchable within %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kShareQuietDelay + 600s).count()));
    return;
  }
  const double after_last = std::chrono::duration<double>(*searchable).count() - last_sent;
  const double beyond_quiet = after_last - std::chrono::duration<double>(kShareQuietDelay).count();
  std::printf("searchable: all %llu files %.3f s after the last file was sent, %.3f s beyond the %lld quiet "
              "seconds: %.0f files/s (all files over the time beyond the quiet seconds)\n",
              static_cast<unsigned long long>(files), after_last, beyond_quiet,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kShareQuietDelay).count()),
              beyond_quiet > 0 ? static_cast<double>(files) / beyond_quiet : 0.0);
  if (memory) {
    std::printf("server memory: %s before the lists, %s with every file searchable\n",
                memory_text(memory_before).c_str(), memory_text(memory->bytes()).c_str());
  }
  std::uint64_t listed = 0;
  run_share_clients(run, {prober}, [&](std::size_t index) { return verify_published(run, load, index, &listed); });
  const std::uint64_t expected = (publishers - load.published[prober]) * load.files;
  std::printf("verified: browses of the other %zu publishers list %llu of their %llu files%s\n",
              publishers - load.published[prober], static_cast<unsigned long long>(listed),
              static_cast<unsigned long long>(expected), listed == expected ? "" : " (MISSING FILES)");

  if (run.options.searches == 0) {
    return;
  }
  run_search_phase(run, load, {prober}, run.options.searches);
  std::vector<std::size_t> searchers(clients.begin(),
                                     clients.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(run.options.search_clients, clients.size())));
  if (searchers.size() > 1) {
    run_search_phase(run, load, searchers, run.options.searches);
  }
}

} // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (auto raised = kestrum::raise_open_file_limit(); raised) {
    std::printf("open-file limit: %llu\n", static_cast<unsigned long long>(*raised));
  } else {
    std::printf("open-file limit not raised: %s\n", error_text(raised.error()).c_str());
  }

  std::unique_ptr<StartedServer> started;
  std::unique_ptr<StartedServer> linked;
  if (options.serve_program) {
    ServerPlan plan;
    ServerPlan south;
    if (options.linked) {
      plan = ServerPlan{"north.example", "NorthConsole", "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                        free_loopback_port()};
      south = ServerPlan{"south.example", "SouthConsole", "7d444840-9dc0-11d1-b245-5ffdce74fad3",
                         free_loopback_port()};
    }
    started = std::make_unique<StartedServer>(*options.serve_program, options.connections,
                                              options.login_timeout_ms, options.registered_channels,
                                              options.consent, plan);
    if (!started->running()) {
      return 1;
    }
    options.port = started->port();
    options.server_pid = started->pid();
    std::printf("server started: pid %d, port %u\n", started->pid(), started->port());
    if (options.linked) {
      linked = std::make_unique<StartedServer>(*options.serve_program, options.connections,
                                               options.login_timeout_ms, options.registered_channels,
                                               options.consent, south);
      // Each pins the other's certificate, made at the first start.
      if (!linked->running() ||
          !started->link_to(LinkPeer{south.fqdn, south.port, linked->fingerprint(), false}) ||
          !linked->link_to(LinkPeer{plan.fqdn, plan.port, started->fingerprint(), true})) {
        return 1;
      }
      options.server_pid = started->pid();
      // The dialling side writes this once the link has logged in and its dialect is known.
      if (!linked->wait_for_output("KESTRUM_SERVER_LINK_DIALECT direction=outbound host=north.example",
                                   60s)) {
        std::fprintf(stderr, "kestrum_load: the two servers did not link within 60 s\n");
        linked->print_output_tail();
        return 1;
      }
      std::printf("linked server started: pid %d, port %u, linked\n", linked->pid(), linked->port());
    }
  }

  Run run;
  run.options = options;
  {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto found = resolver.resolve(options.host, std::to_string(options.port), error);
    if (error || found.empty()) {
      std::fprintf(stderr, "kestrum_load: cannot resolve %s\n", options.host.c_str());
      return 1;
    }
    run.server = found.begin()->endpoint();
    if (linked) {
      run.linked_server = tcp::endpoint(asio::ip::address_v4::loopback(), linked->port());
    }
  }
  run.sockets.resize(options.connections);
  run.logged_in.assign(options.connections, 0);
  run.in_channel.assign(options.connections, 0);

  std::optional<ResidentMemory> memory;
  std::optional<std::uint64_t> rss_before;
  if (options.server_pid) {
    memory.emplace(*options.server_pid);
    rss_before = memory->bytes();
  }

  const auto connect_time = run_phase(run, connect_worker);
  const std::size_t connected = run.counters.connected.load();
  std::printf("connect: %zu of %zu in %.3f s (%.0f/s), %zu failed\n", connected, options.connections,
              std::chrono::duration<double>(connect_time).count(), per_second(connected, connect_time),
              run.counters.connect_failed.load());

  std::optional<std::uint64_t> rss_connected;
  if (options.server_pid) {
    rss_connected = memory->bytes();
    std::printf("server memory: %s before, %s with the connections open", memory_text(rss_before).c_str(),
                memory_text(rss_connected).c_str());
    if (rss_before && rss_connected && connected > 0) {
      const double per_connection =
          (static_cast<double>(*rss_connected) - static_cast<double>(*rss_before)) / static_cast<double>(connected);
      std::printf(" (%.0f bytes per connection)", per_connection);
    }
    std::printf("\n");
  }

  std::optional<AnsweringDataPort> data_port;
  if (options.mode == LoadMode::Share) {
    run.data_port = data_port.emplace().port();
  }
  const auto login_time = run_phase(run, script_worker);
  const Counters& c = run.counters;
  const std::size_t answered = c.accepted + c.refused + c.other_answer + c.closed;
  std::printf("login: %zu answers in %.3f s (%.0f/s): accepted %zu, refused %zu, other %zu, "
              "closed %zu; timed out %zu, read failed %zu, send failed %zu\n",
              answered, std::chrono::duration<double>(login_time).count(),
              per_second(answered, login_time), c.accepted.load(), c.refused.load(),
              c.other_answer.load(), c.closed.load(), c.timed_out.load(), c.read_failed.load(),
              c.send_failed.load());

  if (options.mode == LoadMode::PrivateMessages) {
    // Let the greeting frames of the logins arrive before the pairs start talking; in a
    // linked run, also each user's record at the other server.
    std::this_thread::sleep_for(options.linked ? 5s : 1s);
    const auto im_time = run_phase(run, pair_worker);
    const std::size_t received = c.im_received.load();
    std::printf("im: %zu pairs, %zu private messages received in %.3f s (%.0f/s); "
                "%zu pairs failed, %zu batch waits timed out\n",
                c.pairs.load(), received, std::chrono::duration<double>(im_time).count(),
                per_second(received, im_time), c.pairs_failed.load(), c.im_timed_out.load());
  }

  if (options.mode == LoadMode::Channel) {
    std::this_thread::sleep_for(1s);
    const std::optional<std::uint64_t> rss_logged_in =
        options.server_pid ? memory->bytes() : std::optional<std::uint64_t>();
    const auto join_time = run_phase(run, join_worker);
    std::printf("join: %zu joined, %zu failed in %.3f s (%.0f joins/s)\n", c.joined.load(),
                c.join_failed.load(), std::chrono::duration<double>(join_time).count(),
                per_second(c.joined.load(), join_time));
    // The members' join notices settle before the lines start.
    std::this_thread::sleep_for(2s);
    const auto line_time = run_channel_phase(run);
    const std::size_t received = c.lines_received.load();
    std::printf("channel: %zu members, %zu lines delivered in %.3f s (%.0f deliveries/s); "
                "%zu members short\n",
                c.joined.load(), received, std::chrono::duration<double>(line_time).count(),
                per_second(received, line_time), c.members_short.load());
    if (options.server_pid) {
      const auto rss_members = memory->bytes();
      std::printf("server memory: %s logged in, %s after the joins and lines",
                  memory_text(rss_logged_in).c_str(), memory_text(rss_members).c_str());
      if (rss_logged_in && rss_members && c.joined.load() > 0) {
        std::printf(" (%.0f bytes per member)",
                    (static_cast<double>(*rss_members) - static_cast<double>(*rss_logged_in)) /
                        static_cast<double>(c.joined.load()));
      }
      std::printf("\n");
    }
  }

  if (options.mode == LoadMode::Share) {
    run_share_phases(run, memory);
  }

  if (options.hold_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(options.hold_seconds));
  }
  if (options.server_pid) {
    const auto rss_after = memory->bytes();
    std::printf("server memory after the logins: %s", memory_text(rss_after).c_str());
    if (rss_before && rss_after && connected > 0) {
      const double per_session = (static_cast<double>(*rss_after) - static_cast<double>(*rss_before)) /
                                 static_cast<double>(connected);
      std::printf(" (%.0f bytes per connection over the start)", per_session);
    }
    std::printf("\n");
  }
  if (started) {
    started->report_if_gone();
  }
  if (linked) {
    linked->report_if_gone();
  }
  run.sockets.clear();
  return 0;
}
