#pragma once

// The receive loop of one link over loopback, as a peer drives it: the far end writes
// its bytes, lingers and closes, and the test reads the loop's close code, the lines it
// wrote and what the commands executor was handed. The link is "north" (handle 11,
// generation 5), syncing in the registry unless a test removes it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "links/inbound/link_receive_loop.hpp"
#include "links/link_command_port.hpp"
#include "protocol/links/link_envelope.hpp"
#include "server/links/runtime/loopback_link_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/set_once_cells.hpp"
#include "support/wire_frames.hpp"

namespace kestrum::testing {

// One frame as the peer writes it, its header in the link's byte order.
inline std::string peer_frame(std::uint16_t type, const std::string& payload, bool big_endian = true) {
  return big_endian ? test_frames::link_frame_bytes(type, payload)
                    : test_frames::frame_bytes(type, payload);
}

// An 8003 from `origin` around one message.
inline std::string peer_enveloped(std::int32_t origin, std::uint16_t type, const std::string& payload,
                                  bool big_endian = true) {
  auto inner = make_link_frame(type, protocol::SharedBytes::copy_of(payload));
  auto envelope = protocol::encode_link_message_8003(origin, *inner, 65535);
  return peer_frame(8003, std::string(envelope->payload.view()), big_endian);
}

// The start of the receive loop of "north" (handle 11, generation 5) over `reader`.
inline LinkInboundStart north_inbound_start(std::shared_ptr<LinkStream> reader,
                                            std::shared_ptr<LinkAdmissionDesk> desk, LinkDialect dialect,
                                            std::size_t frame_limit, std::chrono::milliseconds sync_limit) {
  LinkInboundStart start;
  start.reader = std::move(reader);
  start.server_name = "north";
  start.generation = 5;
  start.peer_server_id = 11;
  start.dialect = dialect;
  start.frame_limit = frame_limit;
  start.desk = std::move(desk);
  start.sync_time_limit = sync_limit;
  return start;
}

// Records the commands and the relayed messages it is handed; each command ends with
// `outcome`. With `at_once` set, every command offered to execute_now is taken there
// (recorded in `taken_at_once`) and ends with it.
class RecordingLinkCommands final : public LinkCommandExecutor {
public:
  struct Seen {
    LinkCommandOrigin origin;
    std::uint16_t type = 0;
    std::string payload;
  };
  LinkCommandOutcome outcome = LinkCommandOutcome::Executed;
  std::vector<Seen> commands;
  std::vector<Seen> relayed;
  std::optional<LinkCommandOutcome> at_once;
  std::vector<Seen> taken_at_once;

  std::optional<LinkCommandOutcome> execute_now(const LinkCommandOrigin& origin,
                                                const LinkFrame& frame) override {
    if (at_once) {
      taken_at_once.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    }
    return at_once;
  }
  boost::asio::awaitable<LinkCommandOutcome> execute(LinkCommandOrigin origin, LinkFrame frame) override {
    commands.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    co_return outcome;
  }
  boost::asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin, LinkFrame frame) override {
    relayed.push_back({origin, frame.message_type, std::string(frame.payload.view())});
    co_return;
  }
};

class ReceiveLoopFixture : public LoopbackLinkRuntimeFixture {
protected:
  struct Link {
    LinkDialect dialect = LinkDialect::Kestrum;
    bool big_endian = true;
    std::size_t frame_limit = 256;
    std::chrono::milliseconds sync_limit{10'000};
    std::chrono::milliseconds linger{50}; // how long the far end waits after writing
    bool reset = false; // the far end resets the connection instead of closing it
  };

  // A fresh runtime with the recording executor and `sink` (none: the loop's own cap
  // alone); no link in its registry yet.
  void start_runtime(std::shared_ptr<LinkInboundSink> sink = {}) {
    commands->commands.clear();
    commands->relayed.clear();
    commands->taken_at_once.clear();
    lines.clear();
    LinkSinkHandles handles;
    handles.commands = cell_of<LinkCommandExecutor>(commands);
    command_handler = std::make_shared<LinkCommandHandler>(handles);
    runtime = make_runtime(runtime_test_identity(), 2048, {}, std::move(sink));
    desk = std::make_shared<LinkAdmissionDesk>(runtime, LinkRetirementHooks{});
  }

  // Runs the loop for north while the far end writes `bytes`, lingers, then closes; the
  // loop's close code.
  LinkClose receive(const std::string& bytes, Link shape) {
    namespace asio = boost::asio;
    using namespace kestrum::race_operators;
    using kestrum::race_operators::operator&&;
    asio::ip::tcp::socket far(io);
    far.connect(acceptor.local_endpoint());
    LinkInboundStart start = north_inbound_start(std::make_shared<PlainLinkStream>(acceptor.accept()),
                                                 desk, shape.dialect, shape.frame_limit, shape.sync_limit);
    start.big_endian = shape.big_endian;
    LinkClose code = LinkClose::Ended;
    run_coro(io, [&]() -> asio::awaitable<void> {
      auto loop = [&]() -> asio::awaitable<void> { code = co_await run_link_inbound(std::move(start)); };
      auto peer = [&]() -> asio::awaitable<void> {
        // The loop may end, and close its side, before all is written.
        (void)co_await asio::async_write(far, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        co_await pause_for(shape.linger);
        if (shape.reset) {
          far.set_option(asio::socket_base::linger(true, 0));
        }
        far.close();
      };
      co_await (loop() && peer());
    });
    return code;
  }

  std::shared_ptr<RecordingLinkCommands> commands = std::make_shared<RecordingLinkCommands>();
  std::shared_ptr<LinkAdmissionDesk> desk;
};

} // namespace kestrum::testing
