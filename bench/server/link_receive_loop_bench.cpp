// Frames per second through one link's receive loop after the peer's sync: the peer's
// bytes are replayed from memory, so the figure is the loop alone (whole frames read,
// text re-coded, the origin checked in the registry, dispatch) without a socket. Each
// frame is a private message (205), a command that counts as handled without an
// executor. Three runs of the same count: ASCII text on a Kestrum link, ASCII on a CP932
// link (one scan, no copy), and Japanese text on a CP932 link (re-coded to UTF-8).
// Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_link_receive_loop_bench [frames]   (default 500000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "core/diagnostic_line.hpp"
#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_replay_stream.hpp"
#include "links/admission/link_admission_desk.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/frames/frame.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace kestrum;

constexpr std::int32_t kPeerId = 11;

// The peer's closing 214, then `frames` private messages of `text`.
std::string peer_bytes(long frames, std::string_view text) {
  auto stats = make_link_frame(214, protocol::SharedBytes::copy_of("0 0 0"));
  std::string bytes = bench::peer_enveloped_bytes(kPeerId, *stats);
  const std::string one = bench::peer_frame_bytes(205, text);
  bytes.reserve(bytes.size() + one.size() * static_cast<std::size_t>(frames));
  for (long i = 0; i < frames; ++i) {
    bytes += one;
  }
  return bytes;
}

// Seconds the loop took over `bytes` on a fresh link of `dialect`, and its close code.
std::pair<double, LinkClose> run(const std::string& bytes, LinkDialect dialect) {
  asio::io_context io;
  const auto runtime = bench::bare_hub_runtime(io);
  {
    auto guard = runtime->registry().lock();
    bench::begin_neighbour_sync(guard, "north", kPeerId,
                                LinkSessionStart{5, {}, std::make_shared<LinkOutbox>("north"), dialect, {}});
  }
  auto desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
  LinkInboundStart start;
  start.reader = std::make_shared<bench::ReplayStream>(bytes);
  start.server_name = "north";
  start.generation = 5;
  start.peer_server_id = kPeerId;
  start.dialect = dialect;
  start.frame_limit = protocol::kWireMaxPayload;
  start.desk = desk;
  start.sync_time_limit = std::chrono::seconds(60);
  LinkClose code{}; // 0 until the loop ends
  const Clock::time_point before = Clock::now();
  auto loop = [&]() -> asio::awaitable<void> { code = co_await run_link_inbound(std::move(start)); };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  return {std::chrono::duration<double>(Clock::now() - before).count(), code};
}

} // namespace

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 500'000;
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  const std::string ascii = "bob are you coming to the meeting tomorrow at ten? bring the notes";
  // "bob ", 19 kanji and kana in CP932 (two bytes each), then a little ASCII.
  const std::string cp932 =
      "bob \x96\xbe\x93\xfa\x82\xcc\x89\xef\x8b\x63\x82\xc9\x82\xcd\x8e\x9e\x8a\xd4\x92\xca"
      "\x82\xe8\x82\xc9\x97\x88\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42 ok?";
  struct Run {
    const char* name;
    const std::string* text;
    LinkDialect dialect;
  };
  const Run runs[] = {
      {"ASCII, Kestrum link", &ascii, LinkDialect::Kestrum},
      {"ASCII, CP932 link", &ascii, LinkDialect::RozuzUdo23},
      {"Japanese, CP932 link", &cp932, LinkDialect::RozuzUdo23},
  };
  int failures = 0;
  for (const Run& r : runs) {
    const std::string bytes = peer_bytes(frames, *r.text);
    const auto [seconds, code] = run(bytes, r.dialect);
    std::printf("%-22s %ld frames of %zu payload bytes in %.3f s = %.0f frames/s (%.1f MB/s), close %u\n",
                r.name, frames, r.text->size(), seconds, frames / seconds,
                bytes.size() / seconds / 1e6, static_cast<unsigned>(code));
    failures += code == LinkClose::Ended ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}
