// Three link registries joined over loopback connections by a small relay, as linked
// servers would be: a flood reaches every other server once and never comes back to
// its origin, a routed frame crosses two hops once, and a third link that would close
// a loop is refused.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "links/frames/link_frame_io.hpp"
#include "links/registry/link_outbox_writer.hpp"
#include "links/registry/link_registry.hpp"
#include "protocol/links/link_envelope.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr std::size_t kLimit = 4096;

struct Server {
  std::string name;
  std::int32_t id = 0;
  std::unique_ptr<SharedLinkRegistry> registry;
  Strings taken; // "origin:payload" of every message this server handled itself

  // In arrival order the floods of different origins may interleave; what counts is
  // what arrived and how often.
  Strings sorted_taken() const {
    Strings sorted = taken;
    std::ranges::sort(sorted);
    return sorted;
  }
};

// The servers by name, each with its registry.
class Network {
public:
  explicit Network(std::vector<std::pair<std::string, std::int32_t>> servers) {
    for (auto& [name, id] : servers) {
      auto& server = servers_[name];
      server.name = name;
      server.id = id;
      server.registry = std::make_unique<SharedLinkRegistry>(LinkRegistryConfig{id, kLimit, {}});
    }
  }

  Server& operator[](const std::string& name) { return servers_.at(name); }

  // A synchronized link between `a` and `b` over one loopback connection, each side
  // with its writer and its reading relay.
  void link(const std::string& a, const std::string& b) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(io_);
    far.connect(acceptor.local_endpoint());
    auto near = std::make_shared<PlainLinkStream>(acceptor.accept());
    auto far_stream = std::make_shared<PlainLinkStream>(std::move(far));
    attach(a, b, near);
    attach(b, a, far_stream);
  }

  // Runs until no handler is ready any more: loopback writes land in the peer's buffer
  // at once, so an idle loop means every frame sent so far has been handled.
  // Runs the handlers until the network has been quiet for a while: a frame on its way
  // through a loopback socket is not yet a ready handler, so a burst of empty polls on a
  // fast machine does not mean that nothing is left to arrive.
  void settle() {
    int idle = 0;
    while (idle < 50) {
      io_.restart();
      if (io_.poll() == 0) {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        idle = 0;
      }
    }
  }

  void stop() {
    for (auto& outbox : outboxes_) {
      outbox->close();
    }
    for (auto& stream : streams_) {
      boost::system::error_code ignored;
      stream->socket().close(ignored);
    }
    settle();
  }

private:
  void attach(const std::string& self, const std::string& peer,
              std::shared_ptr<PlainLinkStream> stream) {
    Server& server = servers_.at(self);
    auto outbox = std::make_shared<LinkOutbox>(peer);
    outboxes_.push_back(outbox);
    streams_.push_back(stream);
    {
      auto guard = server.registry->lock();
      guard->topology().add_neighbour(peer);
      EXPECT_TRUE(guard->topology().set_announced_id(peer, servers_.at(peer).id));
      EXPECT_TRUE(guard->open_session(peer, LinkSessionStart{1, {}, outbox, LinkDialect::Kestrum, {}}));
      EXPECT_TRUE(guard->begin_handshake(peer, 1));
      EXPECT_TRUE(guard->begin_sync(peer, 1));
      SyncCommitRequest request;
      request.guard_token = guard.token();
      request.server_name = peer;
      request.topology = guard->topology();
      EXPECT_TRUE(commit_synchronization(std::move(guard), std::move(request)).has_value());
    }
    asio::co_spawn(io_, run_link_outbox_writer(outbox, stream, LinkWriteForm{}, 5s), asio::detached);
    asio::co_spawn(io_, relay(&server, peer, stream), asio::detached);
  }

  // The receive side of one link, as small as the test needs: floods go through the
  // registry's relay, routed frames on towards their target, and what is meant for this
  // server is taken.
  static asio::awaitable<void> relay(Server* server, std::string peer,
                                     std::shared_ptr<PlainLinkStream> stream) {
    for (;;) {
      auto read = co_await read_link_frame_within(*stream, kLimit, false,
                                                  std::chrono::steady_clock::now() + 1h);
      if (!read || !*read) {
        co_return;
      }
      const LinkFrame& frame = **read;
      auto guard = server->registry->lock();
      if (frame.message_type == 8003) {
        auto plan = guard->relay_received_frame(peer, 1, frame, false);
        if (plan) {
          server->taken.push_back(std::to_string(plan->envelope.route) + ":" +
                                  std::string(plan->envelope.inner.payload.view()));
          for (LinkDelivery& delivery : plan->deliveries) {
            guard->send_or_hold(delivery.server_name, delivery.generation, delivery.frame);
          }
        }
      } else if (frame.message_type == 8007) {
        auto routed = protocol::decode_relayed_frame(frame, kLimit);
        if (!routed.is_parsed()) {
          continue;
        }
        const auto& relayed = routed.value();
        if (relayed.first == server->id) {
          server->taken.push_back(std::to_string(relayed.second) + ":" +
                                  std::string(relayed.inner.payload.view()));
        } else {
          (void)guard->send_to_server_id(relayed.first, 1, relayed.second, relayed.inner);
        }
      } else {
        server->taken.push_back("direct:" + std::string(frame.payload.view()));
      }
    }
  }

  asio::io_context io_;
  std::map<std::string, Server> servers_;
  std::vector<std::shared_ptr<LinkOutbox>> outboxes_;
  std::vector<std::shared_ptr<PlainLinkStream>> streams_;
};

LinkFrame chat(std::string_view text) {
  return LinkFrame{404, protocol::SharedBytes::copy_of(text)};
}

void flood_from(Server& server, std::string_view text) {
  auto guard = server.registry->lock();
  EXPECT_TRUE(guard->broadcast_per_dialect(server.id, chat(text)));
}

TEST(LinkLoop, OnALineEveryFloodReachesEveryOtherServerOnce) {
  Network net({{"A", 1}, {"B", 2}, {"C", 3}});
  net.link("A", "B");
  net.link("B", "C");
  {
    // What each end learnt about the servers behind its links.
    auto a = net["A"].registry->lock();
    EXPECT_TRUE(a->topology().add_remote_server("B", 3, "C"));
  }
  {
    auto c = net["C"].registry->lock();
    EXPECT_TRUE(c->topology().add_remote_server("B", 1, "A"));
  }
  flood_from(net["A"], "from A");
  flood_from(net["B"], "from B");
  flood_from(net["C"], "from C");
  {
    auto a = net["A"].registry->lock();
    EXPECT_TRUE(a->send_to_server_id(3, 1, 1, chat("A to C")));
  }
  net.settle();
  EXPECT_EQ(net["A"].sorted_taken(), (Strings{"2:from B", "3:from C"}));
  EXPECT_EQ(net["B"].sorted_taken(), (Strings{"1:from A", "3:from C"}));
  EXPECT_EQ(net["C"].sorted_taken(), (Strings{"1:from A", "2:from B", "direct:A to C"}));
  net.stop();
}

TEST(LinkLoop, LinksForcedIntoALoopStillTakeEachFloodOnce) {
  Network net({{"A", 1}, {"B", 2}, {"C", 3}});
  net.link("A", "B");
  net.link("B", "C");
  net.link("C", "A");
  flood_from(net["A"], "from A");
  flood_from(net["B"], "from B");
  flood_from(net["C"], "from C");
  net.settle();
  EXPECT_EQ(net["A"].sorted_taken(), (Strings{"2:from B", "3:from C"}));
  EXPECT_EQ(net["B"].sorted_taken(), (Strings{"1:from A", "3:from C"}));
  EXPECT_EQ(net["C"].sorted_taken(), (Strings{"1:from A", "2:from B"}));
  net.stop();
}

TEST(LinkLoop, AConfiguredTriangleRefusesTheThirdLink) {
  Network net({{"A", 1}, {"B", 2}, {"C", 3}});
  net.link("A", "B");
  net.link("B", "C");
  auto a = net["A"].registry->lock();
  a->topology().add_neighbour("C");
  ASSERT_TRUE(a->topology().add_remote_server("B", 3, "C"));
  EXPECT_FALSE(a->reserve_outbound("C", 2));
  EXPECT_FALSE(a->reserve_inbound(InboundLinkLogin{"C", 3, 3, {2}, {}}));
}

} // namespace
} // namespace kestrum
