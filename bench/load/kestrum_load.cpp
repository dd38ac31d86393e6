// kestrum_load: opens many scripted OpenNap client connections on loopback and reports
// how fast the server takes them and what each session costs it in memory. Run by hand
// (built by `make bench`, never run by CI).
//
//   kestrum_load [--host 127.0.0.1] [--port P] [--connections N] [--concurrency C]
//                [--hold-seconds S] [--answer-timeout-seconds T] [--threads K]
//                [--mode login|im|channel|share|serve] [--server-pid PID | --serve PATH-TO-KESTRUM]
//                [--login-timeout-ms M] [--messages M] [--window W]
//                [--registered-channels R] [--consent on|off]
//                [--files F] [--share-form 100|870] [--searches Q] [--search-clients K]
//                [--linked on|off] [--serve-cores CORES[/CORES]] [--waves W]
//                [--source ADDRESS]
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
// In mode share (the run: --connections 100, the defaults F 2000, Q 400, K 10)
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
// With a server pid (given or started) the login phase also reports the server's CPU time
// over it (user and system, every thread) per accepted login.
// With --waves W (mode login, with a server pid) the run is W waves instead, read as
// the yardstick irc-login-cpu.py reads the comparison server's registrations: each wave
// opens N connections (wave w logs in as load<wN + i>), waits until the server is quiet
// (under 10 ms of CPU in half a second), reads the CPU time of all its threads from their
// schedstat files, sends the logins (at most C in flight: C = N sends them all at once),
// waits for every answer and for the server to be quiet again, reads again and closes the
// connections (and waits for quiet once more). Each wave prints the server CPU per
// accepted login in microseconds, and the run ends with the median over the waves.
// Then every connection is held S seconds and the server's resident memory (VmRSS of
// its process) is read again. Connection failures are counted, never fatal.
//
// With --linked on (mode im or channel, with --serve only) the tool starts two servers
// linked over loopback (plain TCP, password authentication; the second dials the first)
// and connection 2k logs in on the first, 2k + 1 on the second: the two sides of each
// pair are on different servers, so every private message goes through the sender's
// server, the link and the peer's delivery, and half the members of "#load" are on each,
// so every line reaches half its members across the link. The same run without it puts
// everybody on one server: the two figures compare link egress with local delivery. The
// memory figures are those of the first server. The private-message phase also reports
// the CPU seconds each server and this program used over it, so that a run whose load
// program was the limit (its CPU near its threads' count of cores) reads as such.
// --serve-cores A (A/B with --linked on) starts the server (the two servers) under
// `taskset -c A` (`B` for the second), so that every thread each ever makes is confined.
//
// In mode serve (with --serve) the tool only starts the server (with --linked on, the two
// linked servers), prints "serving port=P" (and " linked_port=Q" and both pids), and keeps
// them, with room for N sessions, until its standard input ends: other load programs (the
// yardsticks pmpairs and fanout, bench/load/linked_pairs.sh) then drive them.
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

#include "bench/load/load_run.hpp"
#include "bench/load/share_file_names.hpp"
#include "bench/load/started_server.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "platform/file_limits.hpp"

namespace kestrum::bench::load {
namespace {

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "kestrum_load: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fprintf(stderr,
               "usage: kestrum_load [--host H] [--port P] [--connections N] [--concurrency C]\n"
               "                    [--hold-seconds S] [--answer-timeout-seconds T] [--threads K]\n"
               "                    [--mode login|im|channel|share|serve] [--server-pid PID | --serve PATH]\n"
               "                    [--login-timeout-ms M] [--messages M] [--window W]\n"
               "                    [--registered-channels R] [--consent on|off]\n"
               "                    [--files F] [--share-form 100|870] [--searches Q]\n"
               "                    [--search-clients K] [--linked on|off]\n"
               "                    [--serve-cores CORES[/CORES]] [--waves W] [--source ADDRESS]\n");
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
  if (text == "serve") {
    return LoadMode::Serve;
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
        usage("unknown --mode (known: login, im, channel, share, serve)");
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
    } else if (name == "--source") {
      options.source = value;
    } else if (name == "--waves") {
      options.waves = number_option(name, value, 1000);
    } else if (name == "--serve") {
      options.serve_program = std::filesystem::absolute(value);
    } else if (name == "--serve-cores") {
      const std::string_view cores = value;
      const std::size_t slash = cores.find('/');
      options.serve_cores = std::string(cores.substr(0, slash));
      if (slash != std::string_view::npos) {
        options.linked_serve_cores = std::string(cores.substr(slash + 1));
      }
    } else {
      usage(fmt::format("unknown option {}", name));
    }
  }
  if (options.server_pid && options.serve_program) {
    usage("--server-pid and --serve exclude each other");
  }
  if (options.linked && (!options.serve_program || (options.mode != LoadMode::PrivateMessages &&
                                                     options.mode != LoadMode::Channel &&
                                                     options.mode != LoadMode::Serve))) {
    usage("--linked on needs --serve and --mode im, channel or serve");
  }
  if (options.mode == LoadMode::Serve && !options.serve_program) {
    usage("--mode serve needs --serve");
  }
  if (!options.serve_cores.empty() && !options.serve_program) {
    usage("--serve-cores needs --serve");
  }
  if (!options.linked_serve_cores.empty() && !options.linked) {
    usage("--serve-cores A/B names the cores of two linked servers: it needs --linked on");
  }
  if (options.waves > 0 && (options.mode != LoadMode::Login || (!options.server_pid && !options.serve_program))) {
    usage("--waves needs --mode login and a server pid (--server-pid or --serve)");
  }
  if (!options.serve_program && options.port == 0) {
    usage("--port is needed unless --serve starts the server");
  }
  return options;
}

// --- The clients -----------------------------------------------------------------------

} // namespace

asio::awaitable<void> connect_worker(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= run.options.connections) {
      co_return;
    }
    auto socket = std::make_unique<tcp::socket>(executor);
    if (!run.options.source.empty()) {
      // A client from an address of its own: an Internet client's login is measured from
      // a local address that is not private (198.18.0.0/15, set aside for benchmarks).
      boost::system::error_code bind_error;
      const asio::ip::address source = asio::ip::make_address(run.options.source, bind_error);
      if (!bind_error) {
        socket->open(source.is_v4() ? tcp::v4() : tcp::v6(), bind_error);
      }
      if (!bind_error) {
        socket->bind(tcp::endpoint(source, 0), bind_error);
      }
      if (bind_error) {
        run.counters.connect_failed.fetch_add(1);
        continue;
      }
    }
    // In a linked run the two sides of each pair (2k, 2k + 1) are on different servers, and
    // so are every second channel member.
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

namespace {

// Cancels what `socket` waits for once `deadline` expires; the flag it then sets. The
// flag is shared with the timer's handler, which may run after the caller's frame is
// gone; the worker runs on its own strand, so the handler never races a read.
std::shared_ptr<bool> cancel_at_deadline(asio::steady_timer& deadline, tcp::socket& socket) {
  auto timed_out = std::make_shared<bool>(false);
  deadline.async_wait([timed_out, &socket](boost::system::error_code error) {
    if (!error) {
      *timed_out = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  return timed_out;
}

// The first answer to a login: reads one frame header, or learns of the close.
asio::awaitable<void> await_login_answer(Run& run, std::size_t index, tcp::socket& socket) {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              std::chrono::seconds(run.options.answer_timeout_seconds));
  const std::shared_ptr<bool> timed_out = cancel_at_deadline(deadline, socket);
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

asio::awaitable<void> login_script(Run& run, std::size_t index, tcp::socket& socket) {
  const std::string login = encode_frame(
      2, fmt::format("{} secret{} {} \"kestrum_load 1\" 4", nick_of(run.nick_base + index), index, run.data_port));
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
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              std::chrono::seconds(run.options.answer_timeout_seconds));
  const std::shared_ptr<bool> timed_out = cancel_at_deadline(deadline, socket);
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
    if (static_cast<unsigned>(header[2] | (header[3] << 8)) == type && payload.starts_with(head)) {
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
  return run_io(run);
}

asio::awaitable<void> run_script(Run& run, std::size_t index, tcp::socket& socket) {
  // Every mode logs in first; the private-message mode has a phase of its own after.
  switch (run.options.mode) {
  case LoadMode::Login:
  case LoadMode::PrivateMessages:
  case LoadMode::Channel:
  case LoadMode::Share:
  case LoadMode::Serve:
    co_await login_script(run, index, socket);
    break;
  }
}

} // namespace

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

namespace {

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

} // namespace
} // namespace kestrum::bench::load

int main(int argc, char** argv) {
  using namespace kestrum::bench::load;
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
      plan = ServerPlan{"north.example", "", "NorthConsole", "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                        free_loopback_port()};
      south = ServerPlan{"south.example", options.linked_serve_cores, "SouthConsole",
                         "7d444840-9dc0-11d1-b245-5ffdce74fad3", free_loopback_port()};
    }
    plan.cores = options.serve_cores;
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

  if (options.mode == LoadMode::Serve) {
    std::printf("serving port=%u pid=%d", started->port(), started->pid());
    if (linked) {
      std::printf(" linked_port=%u linked_pid=%d", linked->port(), linked->pid());
    }
    std::printf("\n");
    std::fflush(stdout);
    std::array<char, 256> line{};
    while (std::fgets(line.data(), line.size(), stdin) != nullptr) {
    }
    started->report_if_gone();
    if (linked) {
      linked->report_if_gone();
    }
    return 0;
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
  if (options.waves > 0) {
    return run_login_waves(options, run.server, *options.server_pid);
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
  std::optional<ProcessCpu> cpu;
  std::optional<double> cpu_before;
  if (options.server_pid) {
    cpu.emplace(*options.server_pid);
    cpu_before = cpu->seconds();
  }
  const auto login_time = run_phase(run, script_worker);
  const std::optional<double> cpu_after = cpu ? cpu->seconds() : std::nullopt;
  const Counters& c = run.counters;
  const std::size_t answered = c.accepted + c.refused + c.other_answer + c.closed;
  std::printf("login: %zu answers in %.3f s (%.0f/s): accepted %zu, refused %zu, other %zu, "
              "closed %zu; timed out %zu, read failed %zu, send failed %zu\n",
              answered, std::chrono::duration<double>(login_time).count(),
              per_second(answered, login_time), c.accepted.load(), c.refused.load(),
              c.other_answer.load(), c.closed.load(), c.timed_out.load(), c.read_failed.load(),
              c.send_failed.load());
  if (cpu_before && cpu_after && c.accepted.load() > 0) {
    const double used = *cpu_after - *cpu_before;
    std::printf("server CPU over the logins: %.2f s (%.0f us per accepted login)\n", used,
                used * 1e6 / static_cast<double>(c.accepted.load()));
  }

  if (options.mode == LoadMode::PrivateMessages) {
    // Let the greeting frames of the logins arrive before the pairs start talking; in a
    // linked run, also each user's record at the other server.
    std::this_thread::sleep_for(options.linked ? 5s : 1s);
    std::optional<ProcessCpu> linked_cpu;
    if (linked) {
      linked_cpu.emplace(linked->pid());
    }
    const ProcessCpu own_cpu(::getpid());
    const std::array<std::optional<double>, 3> cpu_start{
        cpu ? cpu->seconds() : std::nullopt, linked_cpu ? linked_cpu->seconds() : std::nullopt,
        own_cpu.seconds()};
    const auto im_time = run_phase(run, pair_worker);
    const std::array<std::optional<double>, 3> cpu_end{
        cpu ? cpu->seconds() : std::nullopt, linked_cpu ? linked_cpu->seconds() : std::nullopt,
        own_cpu.seconds()};
    const std::size_t received = c.im_received.load();
    std::printf("im: %zu pairs, %zu private messages received in %.3f s (%.0f/s); "
                "%zu pairs failed, %zu batch waits timed out\n",
                c.pairs.load(), received, std::chrono::duration<double>(im_time).count(),
                per_second(received, im_time), c.pairs_failed.load(), c.im_timed_out.load());
    const double seconds = std::chrono::duration<double>(im_time).count();
    const std::array<const char*, 3> whose{"server", "linked server", "load program"};
    std::printf("im CPU, in cores busy over the phase:");
    for (std::size_t i = 0; i < whose.size(); ++i) {
      if (cpu_start[i] && cpu_end[i] && seconds > 0) {
        std::printf(" %s %.2f", whose[i], (*cpu_end[i] - *cpu_start[i]) / seconds);
      }
    }
    std::printf(" (the load program has %u threads)\n", options.threads);
  }

  if (options.mode == LoadMode::Channel) {
    // In a linked run each user's record also reaches the other server first.
    std::this_thread::sleep_for(options.linked ? 5s : 1s);
    const std::optional<std::uint64_t> rss_logged_in =
        options.server_pid ? memory->bytes() : std::optional<std::uint64_t>();
    const auto join_time = run_phase(run, join_worker);
    std::printf("join: %zu joined, %zu failed in %.3f s (%.0f joins/s)\n", c.joined.load(),
                c.join_failed.load(), std::chrono::duration<double>(join_time).count(),
                per_second(c.joined.load(), join_time));
    // The members' join notices settle before the lines start (in a linked run on both
    // servers).
    std::this_thread::sleep_for(options.linked ? 5s : 2s);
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
