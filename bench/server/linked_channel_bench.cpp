// Members of linked servers in channels: how long a link synchronisation holds the user
// directory and the channel registry when it installs 10,000 remote users in 1,000
// channels (each user in 3 channels, 5 local members per channel), first into an empty
// table and then again unchanged (a resync); and how many single remote joins (with the
// notices for the local members built) and parts the registry takes per second. Run by
// hand; nothing asserts on the figures.
//
// Usage: kestrum_linked_channel_bench [rounds]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "bench/server/bench_arguments.hpp"
#include "bench/server/bench_channel_members.hpp"
#include "bench/server/bench_milliseconds.hpp"
#include "channels/records/linked_channel_state.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_projection.hpp"
#include "encoding/unicode_case.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_outbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLinkedUsers = 10'000;
constexpr std::uint32_t kChannels = 1'000;
constexpr std::uint32_t kChannelsPerUser = 3;
constexpr std::uint32_t kLocalPerChannel = 5;
constexpr std::int64_t kMembersLink = 1;

std::string channel_name(std::uint32_t n) { return "#chan" + std::to_string(n); }

using kestrum::bench::millis;

// kLocalPerChannel local members in every channel, with outboxes nobody drains.
void add_local_members(kestrum::ChannelRegistry& registry, boost::asio::io_context& context,
                       std::vector<kestrum::BudgetedReceiver>& keep) {
  std::uint64_t generation = 1;
  for (std::uint32_t c = 0; c < kChannels; ++c) {
    for (std::uint32_t m = 0; m < kLocalPerChannel; ++m) {
      auto [sender, receiver] = kestrum::make_session_outbox(context.get_executor(), 1 << 20);
      const kestrum::ChannelMember member =
          kestrum::bench::bench_channel_member(fmt::format("local{}_{}", c, m), generation++, std::move(sender));
      (void)registry.activate_session_index(member.handle);
      if (!registry.join_channel(kestrum::bench::bench_join_request(member, channel_name(c), kChannels))) {
        std::fprintf(stderr, "local join failed\n");
        std::exit(1);
      }
      keep.push_back(std::move(receiver));
    }
  }
}

struct SyncFigures {
  double projection_ms = 0; // directory held: prepare to commit
  double install_ms = 0;    // channel registry held: the whole install
  std::size_t joined = 0;
};

SyncFigures synchronise(kestrum::NetworkUserDirectory& directory, kestrum::ChannelRegistry& registry) {
  std::vector<kestrum::NetworkUserView> users(kLinkedUsers);
  std::vector<kestrum::LinkedChannelMembership> memberships(kLinkedUsers);
  for (std::uint32_t u = 0; u < kLinkedUsers; ++u) {
    users[u].name = "remote" + std::to_string(u);
    users[u].link_slot = static_cast<std::int32_t>(u % 8);
    memberships[u].nick = users[u].name;
    for (std::uint32_t k = 0; k < kChannelsPerUser; ++k) {
      memberships[u].channels.push_back(channel_name((u * 7 + k * 331) % kChannels));
    }
  }
  SyncFigures figures;
  const auto directory_start = Clock::now();
  kestrum::LinkProjection projection = directory.prepare_link_projection(
      kMembersLink, std::move(users), std::set<std::string, std::less<>>{});
  const std::vector<kestrum::NetworkUserView> link_users = projection.link_users();
  auto channels = kestrum::build_linked_user_channels(link_users, memberships);
  kestrum::LinkedChannelSnapshot snapshot{.memberships = std::move(channels.value()),
                                          .claimed = projection.claimed_users()};
  auto prepared = registry.prepare_linked_channel_state(kMembersLink, std::move(snapshot));
  std::move(projection).commit();
  figures.projection_ms = millis(Clock::now() - directory_start);

  const auto install_start = Clock::now();
  const kestrum::LinkedMembershipChanges changes =
      registry.install_linked_channel_state(std::move(prepared.value()));
  figures.install_ms = millis(Clock::now() - install_start);
  figures.joined = changes.joined.size();
  return figures;
}

void report_samples(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-40s median %8.1f  min %8.1f  max %8.1f\n", what, samples[samples.size() / 2],
              samples.front(), samples.back());
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = kestrum::bench::count_argument(argc, argv, 1, 5);
  boost::asio::io_context context;

  std::vector<double> first_projection, first_install, again_projection, again_install, joins, parts;
  for (int round = 0; round < rounds; ++round) {
    kestrum::NetworkUserDirectory directory;
    kestrum::ChannelRegistry registry(65535, kestrum::ProtocolLanguage::English);
    std::vector<kestrum::BudgetedReceiver> keep;
    add_local_members(registry, context, keep);

    const SyncFigures first = synchronise(directory, registry);
    const SyncFigures again = synchronise(directory, registry);
    if (first.joined != kLinkedUsers || again.joined != 0) {
      std::fprintf(stderr, "unexpected install result: %zu, %zu\n", first.joined, again.joined);
      return 1;
    }
    first_projection.push_back(first.projection_ms);
    first_install.push_back(first.install_ms);
    again_projection.push_back(again.projection_ms);
    again_install.push_back(again.install_ms);

    // Single joins and parts of users of another link, announced to the 5 local members.
    constexpr std::uint32_t kJoins = 50'000;
    std::size_t notices = 0;
    for (const bool joining : {true, false}) {
      const auto start = Clock::now();
      for (std::uint32_t n = 0; n < kJoins; ++n) {
        const std::string nick = "single" + std::to_string(n);
        const std::string channel = channel_name(n % kChannels);
        const auto outcome = registry.set_linked_presence(channel, nick, 2, 0, joining);
        if (outcome == kestrum::LinkedPresenceOutcome::Changed) {
          notices += registry
                         .linked_membership_notices(kestrum::LinkedMembershipNotice{
                             .nick = nick, .channel = channel, .joining = joining})
                         .value()
                         .size();
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      (joining ? joins : parts).push_back(kJoins / seconds);
    }
    if (notices != 2ULL * kJoins * kLocalPerChannel) {
      std::fprintf(stderr, "unexpected notice count %zu\n", notices);
      return 1;
    }
  }
  std::printf("%u remote users, %u channels, %u channels per user, %u local members per channel\n",
              kLinkedUsers, kChannels, kChannelsPerUser, kLocalPerChannel);
  report_samples("first sync: directory held (ms)", first_projection);
  report_samples("first sync: channel registry held (ms)", first_install);
  report_samples("resync: directory held (ms)", again_projection);
  report_samples("resync: channel registry held (ms)", again_install);
  report_samples("remote joins per second", joins);
  report_samples("remote parts per second", parts);
  return 0;
}
