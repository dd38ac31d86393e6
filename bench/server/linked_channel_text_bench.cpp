// One channel of 1,000 members split over two linked servers against the same channel on
// one server: how many lines per second reach every member. On one server a line is one
// delivery to 1,000 local members. Split 500 and 500, a line said on the first server is
// delivered to its 500 local members, written as the relayed channel text ("sender
// channel text" with the sender in front, as the channel-text relay sends it), read back
// on the second server (sender split, text decoded) and delivered there to its 500 local
// members as a linked member's line. Both servers' work runs on this one thread; the link
// transport itself (framing, queues, sockets) is left out. Outboxes are drained after
// every line. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_linked_channel_text_bench [lines] [rounds]   (defaults 2000, 5)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "bench/server/bench_arguments.hpp"
#include "bench/server/bench_channel_members.hpp"
#include "channels/registry/channel_registry.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_outbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMembers = 1'000;
constexpr std::int64_t kTextLink = 1;
constexpr std::int32_t kPeerSlot = 7;
const std::string kChannel = "#bench";

struct Server {
  kestrum::ChannelRegistry registry{65535, kestrum::ProtocolLanguage::English};
  std::vector<kestrum::BudgetedReceiver> outboxes;
  std::vector<kestrum::SessionHandle> handles;
  std::vector<std::string> nicks;
};

// `count` local members named prefix0.. in the channel.
void add_local_members(Server& server, boost::asio::io_context& context, const std::string& prefix,
                       std::uint32_t count, std::uint64_t first_generation) {
  for (std::uint32_t m = 0; m < count; ++m) {
    auto [sender, receiver] = kestrum::make_session_outbox(context.get_executor(), 1 << 22);
    const kestrum::ChannelMember member =
        kestrum::bench::bench_channel_member(fmt::format("{}{}", prefix, m), first_generation + m, std::move(sender));
    (void)server.registry.activate_session_index(member.handle);
    auto joined = server.registry.join_channel(kestrum::bench::bench_join_request(member, kChannel, 10));
    if (!joined) {
      std::fprintf(stderr, "local join failed\n");
      std::exit(1);
    }
    server.handles.push_back(member.handle);
    server.nicks.push_back(member.nick);
    server.outboxes.push_back(std::move(receiver));
    // A new channel takes 100 members; this one takes them all.
    (void)server.registry.set_member_limit(kChannel, 65535);
  }
}

// Every frame queued so far; the number of members that got one.
std::size_t drain(Server& server) {
  std::size_t reached = 0;
  for (kestrum::BudgetedReceiver& outbox : server.outboxes) {
    bool got = false;
    while (outbox.try_recv()) {
      got = true;
    }
    reached += got ? 1 : 0;
  }
  return reached;
}

bool say_locally(Server& server, const std::string& text) {
  const std::string payload = kChannel + " " + text;
  const kestrum::ChannelTextRequest request{.session = server.handles.front(),
                                            .channel = kChannel,
                                            .text = text,
                                            .payload = payload,
                                            .utf8 = true,
                                            .byte_limit = 1024};
  const auto delivered = server.registry.deliver_member_text(request);
  return delivered && delivered->outcome == kestrum::ChannelTextOutcome::Delivered;
}

// The far server's part: the relayed "sender channel text" read back and delivered.
bool hear_linked_line(Server& far, const std::string& relayed) {
  const auto sender = kestrum::protocol::split_link_sender(relayed);
  if (!sender) {
    return false;
  }
  const auto split = kestrum::protocol::split_first_token(sender->rest, 2);
  const auto text = split ? kestrum::protocol::decode_session_text(true, split->rest) : std::nullopt;
  if (!text) {
    return false;
  }
  // Under the channel settings of a fresh server (the rules' defaults).
  const auto delivered = far.registry.deliver_linked_member_text(kestrum::LinkedChannelTextRequest{
      .nick = sender->sender, .link_id = kTextLink, .channel = split->first, .text = *text,
      .rules = kestrum::RelayedLineRules{}});
  return delivered && *delivered == kestrum::ChannelTextOutcome::Delivered;
}

double lines_per_second(std::uint32_t lines, Clock::duration elapsed) {
  return lines / std::chrono::duration<double>(elapsed).count();
}

void report_rate(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-44s median %10.0f  min %10.0f  max %10.0f\n", what, samples[samples.size() / 2],
              samples.front(), samples.back());
}

} // namespace

int main(int argc, char** argv) {
  const auto lines =
      static_cast<std::uint32_t>(kestrum::bench::count_argument(argc, argv, 1, 2000));
  const int rounds = kestrum::bench::count_argument(argc, argv, 2, 5);
  boost::asio::io_context context;
  std::vector<double> single, split;
  for (int round = 0; round < rounds; ++round) {
    Server alone;
    add_local_members(alone, context, "solo", kMembers, 1);
    Server near;
    Server far;
    add_local_members(near, context, "near", kMembers / 2, 1);
    add_local_members(far, context, "far", kMembers / 2, 1);
    for (const std::string& nick : far.nicks) {
      (void)near.registry.set_linked_presence(kChannel, nick, kTextLink, kPeerSlot, true);
    }
    for (const std::string& nick : near.nicks) {
      (void)far.registry.set_linked_presence(kChannel, nick, kTextLink, kPeerSlot, true);
    }
    (void)drain(near);
    (void)drain(far);
    (void)drain(alone);

    std::size_t reached = 0;
    auto start = Clock::now();
    for (std::uint32_t n = 0; n < lines; ++n) {
      const std::string text = fmt::format("line {} for everybody", n);
      if (!say_locally(alone, text)) {
        std::fprintf(stderr, "one-server line refused\n");
        return 1;
      }
      reached += drain(alone);
    }
    single.push_back(lines_per_second(lines, Clock::now() - start));
    const std::size_t single_reached = reached;

    reached = 0;
    start = Clock::now();
    for (std::uint32_t n = 0; n < lines; ++n) {
      const std::string text = fmt::format("line {} for everybody", n);
      const std::string relayed = near.nicks.front() + " " + kChannel + " " + text;
      if (!say_locally(near, text) || !hear_linked_line(far, relayed)) {
        std::fprintf(stderr, "linked line refused\n");
        return 1;
      }
      reached += drain(near) + drain(far);
    }
    split.push_back(lines_per_second(lines, Clock::now() - start));
    if (reached != single_reached) {
      std::fprintf(stderr, "members reached differ: %zu on two servers, %zu on one\n", reached,
                   single_reached);
      return 1;
    }
  }
  std::printf("%u members in one channel, %u lines per round, %d rounds\n", kMembers, lines, rounds);
  report_rate("one server: lines per second to all members", single);
  report_rate("two linked servers: lines per second to all", split);
  return 0;
}
