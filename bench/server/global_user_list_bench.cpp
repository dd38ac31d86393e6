// The global user list (831) with 20,000 users online: the time to build one reply and
// its size, for the whole list (every user passes) and for a narrow filter (one user
// passes, every user is still looked at). Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_user_list_bench [replies]   (default 50)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "async/one_shot.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/global_user_list_event.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUsersOnline = 20'000;

// 20,000 committed users, user0 a Moderator; its handle.
kestrum::SessionHandle populate(kestrum::SessionRegistry& registry) {
  kestrum::SessionHandle first;
  for (std::uint32_t n = 0; n < kUsersOnline; ++n) {
    const std::string name = "user" + std::to_string(n);
    const kestrum::SessionHandle handle =
        registry.reserve(kestrum::nick_key(name), kestrum::bench::session_id_of(n), 0).value();
    kestrum::CommitRequest request = kestrum::bench::bench_commit_request(handle, name);
    request.identity.data_port = 6699;
    // The two low bytes of n fill the last two octets, so every user has a listed address of its
    // own: n = 19,999 is 78 * 256 + 31 and gives 198.51.78.31. The narrow filter in main counts on
    // this to match a single user.
    request.identity.ipv4_address = kestrum::Ipv4Octets{198, 51, static_cast<std::uint8_t>(n >> 8),
                                                        static_cast<std::uint8_t>(n)};
    request.identity.level = n == 0 ? kestrum::UserLevel::Moderator : kestrum::UserLevel::User;
    request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(n)};
    kestrum::bench::commit_or_throw(registry, std::move(request));
    if (n == 0) {
      first = handle;
    }
  }
  return first;
}

// The time is the average over all replies, while frames and bytes describe the first reply alone.
struct ReplyFigures {
  double micros_per_reply = 0;
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

// Asks for the list `replies` times, one after another, and divides the whole elapsed time by that
// number, so `replies` must be above zero. Building each event and taking its reply are inside the
// timed span.
ReplyFigures measure(const kestrum::SessionRuntime& runtime, const kestrum::SessionHandle& requester,
                     const std::string& payload, int replies) {
  boost::asio::io_context io;
  ReplyFigures figures;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < replies; ++i) {
    kestrum::SessionEvent event(kestrum::SessionEventKind::GlobalUserList,
                                kestrum::FrameEventContent{kestrum::protocol::Frame{
                                    831, kestrum::protocol::SharedBytes::copy_of(payload)}});
    event.session = requester;
    event.utf8 = true;
    auto [reply, receiver] = kestrum::make_one_shot<kestrum::SessionReplyBlocks>(io.get_executor());
    event.reply = std::move(reply);
    boost::asio::co_spawn(io, kestrum::run_global_user_list_event(runtime, nullptr, std::move(event)),
                          [](std::exception_ptr, kestrum::EventCompletion) {});
    io.run();
    // A context that ran out of work stays stopped, so it is restarted before the next reply's
    // coroutine is run.
    io.restart();
    // try_take fills this if the handler has answered; run() has already returned, so there is
    // nothing left to wait for. Left empty, it adds nothing to the figures.
    std::optional<kestrum::SessionReplyBlocks> blocks;
    (void)receiver.try_take(blocks);
    // The registry does not change between passes, so the first reply is enough for the size and
    // the later passes skip the summing.
    if (blocks && i == 0) {
      figures.frames = blocks->size();
      for (const auto& block : *blocks) {
        figures.bytes += block.size();
      }
    }
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start);
  figures.micros_per_reply = elapsed.count() / replies;
  return figures;
}

} // namespace

int main(int argc, char** argv) {
  const int replies = argc > 1 ? std::atoi(argv[1]) : 50;
  auto runtime = std::make_shared<kestrum::SessionRuntime>();
  runtime->registry = std::make_shared<kestrum::SessionRegistry>();
  runtime->max_payload = 8192;
  runtime->server_name = "bench.example";
  const kestrum::SessionHandle requester = populate(*runtime->registry);
  for (const auto& [label, payload] :
       {std::pair<const char*, std::string>{"every user", ""},
        std::pair<const char*, std::string>{"one user", "* -ip 16790470"}}) {
    const ReplyFigures figures = measure(*runtime, requester, payload, replies);
    fmt::print("{}: {:.0f} us per reply, {} frames, {} bytes\n", label, figures.micros_per_reply,
               figures.frames, figures.bytes);
  }
  return 0;
}
