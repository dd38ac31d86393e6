// Private messages from users behind 16 server links contending for one server: each
// link has a sender in the user directory and a recipient here with an outbox of its
// own; one task per link runs linked 205s from its sender to its recipient through the
// linked command executor, on an io_context served by two threads, and empties its
// recipient's outbox as it goes. Prints the messages delivered per second. Run by hand
// (confine it to two cores with taskset); nothing asserts on the figures.
//
// Usage: kestrum_linked_private_message_bench [messages per link]   (default 20000)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/server/bench_session_ids.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "linked_commands/link_command_executor.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrum;

constexpr int kMessageLinks = 16;

boost::asio::awaitable<void> send_from_link(std::shared_ptr<const LinkedCommandContext> context,
                                            int link, long messages, BudgetedReceiver* receiver,
                                            std::shared_ptr<std::atomic<std::uint64_t>> delivered) {
  const LinkCommandOrigin origin{kLinkRouteAddressed, kLinkTextUtf8, 100 + link,
                                 static_cast<std::uint64_t>(link + 1)};
  const auto payload = protocol::SharedBytes::copy_of(
      fmt::format("s{} r{} are you still sharing the live recordings from last week?", link, link));
  for (long i = 0; i < messages; ++i) {
    LinkFrame frame{205, payload};
    (void)co_await run_link_command(context, origin, std::move(frame));
    while (std::optional<OutboxMessage> message = receiver->try_recv()) {
      delivered->fetch_add(message->frames.size(), std::memory_order_relaxed);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20'000;
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  boost::asio::io_context io;

  auto directory = std::make_shared<NetworkUserDirectory>();
  auto runtime = std::make_shared<SessionRuntime>();
  runtime->registry = std::make_shared<SessionRegistry>();
  runtime->user_directory = directory;
  runtime->max_payload = 8192;
  runtime->language = ProtocolLanguage::English;
  runtime->egress = std::make_shared<UserEgress>(runtime->registry, directory, runtime->max_payload);

  std::vector<BudgetedReceiver> receivers;
  for (int link = 0; link < kMessageLinks; ++link) {
    NetworkUserView sender;
    sender.name = fmt::format("s{}", link);
    sender.link_id = link + 1;
    sender.link_slot = 100 + link;
    (void)directory->upsert_remote_user(sender, nullptr);

    const std::string name = fmt::format("r{}", link);
    const SessionHandle handle =
        runtime->registry->reserve(nick_key(name), bench::session_id_of(link), 0).value();
    auto [outbox, receiver] = make_session_outbox(io.get_executor(), 1 << 24);
    CommitRequest request = bench::bench_commit_request(handle, name);
    request.outbox = std::move(outbox);
    request.address.octets = {198, 51, 100, static_cast<std::uint8_t>(link)};
    bench::commit_or_throw(*runtime->registry, std::move(request));
    receivers.push_back(std::move(receiver));
  }

  auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{runtime, nullptr});
  auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (int link = 0; link < kMessageLinks; ++link) {
    boost::asio::co_spawn(io, send_from_link(context, link, messages, &receivers[static_cast<std::size_t>(link)], delivered),
                          boost::asio::detached);
  }
  const Clock::time_point start = Clock::now();
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{} links x {} linked 205s: {} delivered in {:.3f} s, {:.0f} messages/s\n",
             kMessageLinks, messages, delivered->load(), seconds,
             static_cast<double>(delivered->load()) / seconds);
  return 0;
}
