/*
 * Gives the end-to-end tests their tools for driving a server from outside: waiting on its stderr,
 * speaking HTTP to it over loopback, reading its SQLite databases and log, and preparing ports and
 * data roots. A test usually finds the administration port in the captured stderr and passes it to
 * the admin calls, which build a request and hand it to the one-shot exchange; the helpers that
 * cut values out of text then read the answer. Waits poll against a steady-clock deadline and
 * report a timeout as false, while SQLite errors on open, exec or prepare throw. Each database
 * call opens its own connection, so no handle outlives it.
 */
#include "e2e/serve_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::e2e {
namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Closes its descriptor on every way out of a scope, early returns and throws included. It must
// not be copied, since both copies would close the same number.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// A connection for the length of one helper call. SQLite opens a missing path as a new empty
// database, so a wrong path tends to show up as a missing table rather than as a failure to open.
struct SqliteFile {
  explicit SqliteFile(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.string());
    }
    // A running server may hold the write lock for a moment: wait for it, as the
    // server's own connections do, instead of failing the test with "database is locked".
    sqlite3_busy_timeout(db, 10000);
  }
  ~SqliteFile() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

} // namespace

bool wait_for_err(const ChildProcess& child, const std::string& text,
                  std::chrono::seconds timeout) {
  return wait_for_err_count(child, text, 1, timeout);
}

// Searches the whole captured stderr again on each turn, so text printed before the call counts
// too. To wait for a second start, ask for a count of 2 rather than calling twice with 1. A zero
// timeout returns false without looking.
bool wait_for_err_count(const ChildProcess& child, const std::string& text, std::size_t count,
                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(child.err_so_far(), text) >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns the port of the first matching line, so after a restart the caller must cut off the
// first run's output. With a match at 0 and port 54321, the digits start at 22 and the closing
// quote is at 27. Gives 0 when there is no such line yet.
unsigned short listening_port(const std::string& err) {
  const std::string prefix = R"({"address":"127.0.0.1:)";
  const std::string suffix = R"(","stage":"bind-admin","state":"listening"})";
  for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
    const std::size_t digits = at + prefix.size();
    const std::size_t end = err.find('"', digits);
    // The suffix starts with the quote that ends the address, so the comparison begins at that
    // quote. Lines of another stage or state share the prefix and are passed over here.
    if (end == std::string::npos || err.compare(end, suffix.size(), suffix) != 0) {
      continue;
    }
    return static_cast<unsigned short>(std::stoul(err.substr(digits, end - digits)));
  }
  return 0;
}

std::string listening_line(unsigned short port) {
  return R"({"address":"127.0.0.1:)" + std::to_string(port) +
         R"(","stage":"bind-admin","state":"listening"})" + "\n";
}

// Drops lines that depend on the machine or its network, so that a test can compare the rest
// exactly. Kept lines stay in order with their newlines, and a last line without a newline is kept
// as it is.
std::string without_incidental_lines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    if (!line.starts_with("KESTRUM_SHARE_TEMP_STALE_CLEANUP") &&
        !line.starts_with("KESTRUM_SKERROW_OFFLINE ") &&
        !line.starts_with("KESTRUM_UPDATE_CHECK_DEGRADED error=offline") &&
        !line.starts_with("KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED ") &&
        !line.starts_with("KESTRUM_OPEN_NAP_TLS_FINGERPRINT ") &&
        !(line.starts_with("KESTRUM_META_PORT_DEGRADED bind address=") &&
          line.find(":8875 ") != std::string_view::npos) &&
        !line.starts_with("KESTRUM_OPENNAP_LISTENER_BIND_FAILED address=0.0.0.0 port=8888 ") &&
        !line.starts_with("KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=[::]:8888\n")) {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

// `extra` goes in among the headers as it stands, so each line in it must end with CRLF.
// "Connection: close" matters because http_exchange reads until the server closes; without it a
// kept-alive connection would last until the receive timeout.
std::string admin_call(unsigned short port, const std::string& method, const std::string& path,
                       const std::string& extra, const std::string& body) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://" + host + "\r\nConnection: close\r\n" + extra;
  // A request other than GET announces its length even when the body is empty, as "Content-Length:
  // 0".
  if (!body.empty() || method != "GET") {
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  return http_exchange(port, request + "\r\n" + body);
}

// The password is pasted into the JSON unescaped, so it must hold no quote or backslash. The same
// goes for admin_sign_in.
std::string set_admin_password(unsigned short port, const std::string& password) {
  return admin_call(
      port, "PUT", "/api/v1/admin/settings/admin-access", "",
      R"({"exposure":"loopback","passwordEnabled":true,"username":"Admin","password":")" +
          password + R"("})");
}

std::string admin_sign_in(unsigned short port, const std::string& password) {
  return admin_call(port, "POST", "/api/v1/auth/login", "",
                    R"({"username":"Admin","password":")" + password + R"("})");
}

// Turns the answer of a sign-in into header lines ready for the `extra` of admin_call. A refused
// sign-in raises no error here: a value that is not found is sent empty.
std::string admin_session_lines(const std::string& signed_in) {
  return "Cookie: kestrum_admin_session=" + between(signed_in, "kestrum_admin_session=", ';') +
         "\r\nx-kestrum-csrf: " + between(signed_in, R"("csrfToken":")", '"') + "\r\n";
}

std::string http_body(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string between(const std::string& text, const std::string& before, char until) {
  const std::size_t at = text.find(before);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + before.size();
  // When `until` does not follow, the subtraction leaves a count larger than the text, and substr
  // returns everything up to the end.
  return text.substr(start, text.find(until, start) - start);
}

// Takes the digits after the first "revision" member: in {"revision":12} the number starts at 12
// and ends before 14, giving "12". A value that does not start with a digit gives an empty string,
// as does a missing member.
std::string revision_in(const std::string& body) {
  const std::string member = R"("revision":)";
  const std::size_t at = body.find(member);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + member.size();
  return body.substr(start, body.find_first_not_of("0123456789", start) - start);
}

// Returns the raw answer, headers included, or an empty string when the connection or the send
// fails. Tests also use that empty result to show that nothing listens any more.
std::string http_exchange(unsigned short port, const std::string& request,
                          std::chrono::seconds timeout) {
  const Descriptor socket{::socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in address = loopback(port);
  if (socket.fd < 0 ||
      ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  // The limit applies to each receive, not to the whole exchange, so a server that keeps sending
  // can take longer. When it runs out, what has arrived so far is returned.
  const timeval wait{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test process.
  if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return reply;
    }
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

HttpStream::HttpStream(unsigned short port, const std::string& request)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  const sockaddr_in address = loopback(port);
  if (fd_ < 0 ||
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    // A failed connect or send counts as a closed stream, so later reads return at once instead of
    // waiting out their timeout.
    closed_ = true;
  }
}

HttpStream::~HttpStream() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Received bytes are kept for the life of the stream, so text from an earlier read is found again
// unless `from` skips past it.
bool HttpStream::read_until(const std::string& text, std::chrono::milliseconds timeout,
                            std::size_t from) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The search comes before the checks for time and closure, so text that has already arrived is
    // found even with no time left or after the server has closed.
    if (received_.find(text, from) != std::string::npos) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (closed_ || left.count() <= 0) {
      return false;
    }
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      // Poll timed out or was interrupted; the next turn works out the time left and decides
      // whether to give up.
      continue;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
    } else {
      received_.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

// Waits for a NUL byte, which text answers do not contain, and only among bytes that arrive from
// now on, so the read goes on until the connection closes or time runs out.
bool HttpStream::closed_within(std::chrono::milliseconds timeout) {
  (void)read_until(std::string(1, '\0'), timeout, received_.size());
  return closed_;
}

// A log that does not exist yet gives no lines, which lets callers poll for it. A last line still
// being written may come back incomplete.
std::vector<std::string> operation_log_lines(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  std::ifstream in(root / "logs" / "operations.jsonl");
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

void sqlite_exec(const std::filesystem::path& database, const std::string& sql) {
  const SqliteFile file(database);
  char* message = nullptr;
  if (sqlite3_exec(file.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite and is copied before it is freed, because the exception is
    // built afterwards.
    const std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

// Gives the first column of the first row as text. No row and a NULL both give an empty string, so
// a query that must tell them apart needs COALESCE or COUNT.
std::string sqlite_query(const std::filesystem::path& database, const std::string& sql) {
  const SqliteFile file(database);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(file.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(file.db));
  }
  std::string value;
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return value;
}

bool sqlite_answer_becomes(const std::filesystem::path& database, const std::string& sql,
                           const std::function<bool(const std::string&)>& wanted,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asks before looking at the clock, so there is at least one query even with a zero timeout. A
  // query may itself wait up to 10 s for a lock, which can carry the call past its deadline.
  while (!wanted(sqlite_query(database, sql))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool sqlite_answer_becomes(const std::filesystem::path& database, const std::string& sql,
                           const std::string& expected, std::chrono::milliseconds timeout) {
  return sqlite_answer_becomes(
      database, sql, [&](const std::string& answer) { return answer == expected; }, timeout);
}

namespace {

// The first port of the range the system hands out for a bind to port 0 and for the
// local end of an outgoing connection; 0 when it cannot be read.
unsigned short first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  range >> first;
  return range && first < 65536 ? static_cast<unsigned short>(first) : 0;
}

// A port the system chose for a bind to port 0 a moment ago.
unsigned short system_chosen_port() {
  const Descriptor socket{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (socket.fd < 0 ||
      ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

// Whether nothing is bound to `port` on 127.0.0.1 now.
bool loopback_port_free(unsigned short port) {
  const Descriptor socket{::socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in address = loopback(port);
  // The socket sets no SO_REUSEADDR, so a listener on all addresses also makes the bind fail. The
  // probe is closed on return and leaves the port free.
  return socket.fd >= 0 &&
         ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

// A port from the system's own range could be handed to any bind to port 0 or any
// outgoing connection on the machine (another test's server, its clients) in the
// seconds between the choice and the server's bind, and a server that cannot bind its
// OpenNap port starts without it: its clients then reached another test's server or
// none. So the port lies below that range, and a lock file held until this process ends
// keeps every other test process, of any build on this machine, from choosing it too. The
// locks are in $TMPDIR/kestrum-test-ports (/tmp without TMPDIR), named the same way as
// the browser harness names them: std::filesystem::temp_directory_path would also read
// TMP and TEMP, in another order than Python does, and two test processes that looked in
// two folders would not see each other's locks.
unsigned short free_loopback_port() {
  constexpr unsigned short kLowest = 10000;
  const unsigned short end = first_ephemeral_port();
  // Asks for more than 1000 ports below the system's range: an end of 11001 leaves 10000 to 11000,
  // while 11000 or less falls back. An unreadable range, given as 0, falls back here too.
  if (end <= kLowest + 1000) {
    return system_chosen_port();
  }
  const char* const temporary = std::getenv("TMPDIR");
  const std::filesystem::path locks =
      std::filesystem::path(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") /
      "kestrum-test-ports";
  std::error_code ignored;
  // A failure here is not reported: without the folder every open below fails, and the call ends
  // with a port chosen by the system.
  std::filesystem::create_directories(locks, ignored);
  static std::mutex picking;
  // Seeded per process so that test processes running side by side try different ports first. The
  // generator is shared by all calls and is not thread-safe, hence the mutex.
  static std::minstd_rand next(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  const std::lock_guard lock(picking);
  std::uniform_int_distribution<int> ports(kLowest, end - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<unsigned short>(ports(next));
    const std::string path = (locks / std::to_string(port)).string();
    // O_CLOEXEC keeps the descriptor out of the servers the tests start. A flock lasts until every
    // copy of its descriptor is closed, so a child that inherited one would hold the port after
    // this process ended.
    const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (held < 0) {
      continue;
    }
    // The lock is taken before the port is probed, so two processes never probe the same port at
    // once. Each open has its own lock, so a port already given out in this process is refused
    // here as well.
    if (::flock(held, LOCK_EX | LOCK_NB) == 0 && loopback_port_free(port)) {
      return port; // `held` stays open, so the lock lasts as long as this process
    }
    ::close(held);
  }
  return system_chosen_port();
}

// Runs the real `init` once per test process and copies its result for each later root, which
// saves starting a process every time. The roots therefore begin with identical content, and the
// returned output is that of the template's run.
ProcessResult init_data_root(const std::filesystem::path& root) {
  static const auto [init, template_root] = [] {
    const std::filesystem::path scratch = process_scratch("data-root-template");
    std::filesystem::path made = scratch / "root";
    return std::pair{run_to_end(kestrum_binary(), {"init", "--data-dir", made.string()}, scratch),
                     made};
  }();
  // After a failed init nothing is copied and `root` is not created, so callers must check the
  // exit code. The copy does not overwrite: a file already present under `root` makes it throw.
  if (init.exit_code == 0) {
    std::filesystem::copy(template_root, root, std::filesystem::copy_options::recursive);
  }
  return init;
}

} // namespace kestrum::e2e
