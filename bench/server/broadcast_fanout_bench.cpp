// Wallop and announcement fan-out to 5,000 sessions: every session is an operator with
// wallops and announcements on, a UTF-8 outbox of its own that the bench empties after
// each broadcast. Prints frames delivered per second for each kind. Run by hand; nothing
// asserts on the figures.
//
// Usage: kestrum_broadcast_bench [broadcasts]   (default 200 of each kind)

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "async/one_shot.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "delivery/broadcasts/broadcast_events.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFanoutSessions = 5'000;

// 5,000 committed Admins with outboxes; the receivers, and the first session's handle.
kestrum::SessionHandle populate(kestrum::SessionRegistry& registry, boost::asio::io_context& io,
                                std::vector<kestrum::BudgetedReceiver>& receivers) {
  kestrum::SessionHandle first;
  for (std::uint32_t n = 0; n < kFanoutSessions; ++n) {
    const std::string name = "op" + std::to_string(n);
    const kestrum::SessionHandle handle =
        registry.reserve(kestrum::nick_key(name), kestrum::bench::session_id_of(n), 0).value();
    // The sender goes into the session's commit request and the receiver to the caller's list, so
    // what is sent to this session waits there until measure takes it. The outbox's limit is 1 <<
    // 20, or 1,048,576.
    auto [sender, receiver] = kestrum::make_session_outbox(io.get_executor(), 1 << 20);
    kestrum::CommitRequest request = kestrum::bench::bench_commit_request(handle, name);
    request.outbox = std::move(sender);
    request.identity.level = kestrum::UserLevel::Admin;
    request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(n)};
    kestrum::bench::commit_or_throw(registry, std::move(request));
    receivers.push_back(std::move(receiver));
    if (n == 0) {
      first = handle;
    }
  }
  return first;
}

// Returns the seconds spent in the broadcasts alone and adds the delivered frames to `frames`,
// which it does not reset, so the caller passes in a zero. The outboxes must be empty at the
// start, or older frames are counted too.
double measure(const kestrum::SessionRuntime& runtime, const kestrum::SessionHandle& sender,
               kestrum::SessionEventKind kind, std::uint16_t type,
               std::vector<kestrum::BudgetedReceiver>& receivers, int broadcasts,
               std::uint64_t& frames) {
  boost::asio::io_context io;
  const std::string text = "the server goes down for maintenance in ten minutes";
  Clock::duration busy{};
  for (int i = 0; i < broadcasts; ++i) {
    kestrum::SessionEvent event(kind, kestrum::FrameEventContent{kestrum::protocol::Frame{
                                          type, kestrum::protocol::SharedBytes::copy_of(text)}});
    event.session = sender;
    event.utf8 = true;
    auto [reply, answer] = kestrum::make_one_shot<kestrum::SessionReplyBlocks>(io.get_executor());
    event.reply = std::move(reply);
    // Both handlers take the same arguments, so one pointer serves either kind; whatever is not a
    // Wallop runs as an announcement.
    auto run = kind == kestrum::SessionEventKind::Wallop ? &kestrum::run_wallop_event
                                                         : &kestrum::run_announcement_event;
    // The event is built before the clock starts and the outboxes are emptied after it stops, so
    // neither counts as delivery time.
    const Clock::time_point start = Clock::now();
    boost::asio::co_spawn(io, run(runtime, nullptr, std::move(event)),
                          [](std::exception_ptr, kestrum::EventCompletion) {});
    io.run();
    busy += Clock::now() - start;
    // run() leaves the context stopped once it is out of work; without the restart the next pass's
    // run() would return at once and deliver nothing.
    io.restart();
    for (kestrum::BudgetedReceiver& receiver : receivers) {
      while (std::optional<kestrum::OutboxMessage> message = receiver.try_recv()) {
        // One outbox message can carry several frames, so its frames are added up, not the
        // messages.
        frames += message->frames.size();
      }
    }
  }
  return std::chrono::duration<double>(busy).count();
}

} // namespace

int main(int argc, char** argv) {
  const int broadcasts = argc > 1 ? std::atoi(argv[1]) : 200;
  // Declared before the receivers and the runtime, so it is destroyed after the outboxes bound to
  // its executor. It is never run: measure takes messages with try_recv, which does not wait.
  boost::asio::io_context outboxes;
  std::vector<kestrum::BudgetedReceiver> receivers;
  auto runtime = std::make_shared<kestrum::SessionRuntime>();
  runtime->registry = std::make_shared<kestrum::SessionRegistry>();
  runtime->max_payload = 8192;
  runtime->language = kestrum::ProtocolLanguage::English;
  const kestrum::SessionHandle sender = populate(*runtime->registry, outboxes, receivers);
  for (const auto& [label, kind, type] :
       {std::tuple{"wallop", kestrum::SessionEventKind::Wallop, std::uint16_t{627}},
        std::tuple{"announcement", kestrum::SessionEventKind::Announcement, std::uint16_t{628}}}) {
    std::uint64_t frames = 0;
    const double seconds = measure(*runtime, sender, kind, type, receivers, broadcasts, frames);
    // With the default 200 broadcasts, one frame to each of 5,000 sessions makes 200 * 5,000 =
    // 1,000,000 frames; in 0.5 s that would be 2,000,000 frames/s.
    fmt::print("{}: {} broadcasts to {} sessions, {} frames in {:.3f} s, {:.0f} frames/s\n", label,
               broadcasts, kFanoutSessions, frames, seconds, frames / seconds);
  }
  return 0;
}
