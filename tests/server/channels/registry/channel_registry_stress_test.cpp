/*
 * Runs six threads against one registry and, once they have finished, compares two views of
 * membership: the channels recorded for a session and the handles recorded for a channel. Results
 * inside the threads are mostly discarded, because which calls succeed depends on timing. The
 * judgement comes from the comparison at the end, which needs a registry that no longer changes.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Threads register sessions, join a few shared channels, talk, part, end some sessions
// and read listings all at once; afterwards the per-session index and the member lists
// agree.
TEST(ChannelRegistryStress, TheSessionIndexMatchesTheMemberLists) {
  constexpr int kThreads = 6;
  constexpr int kSessionsPerThread = 12;
  const std::vector<std::string> channels{"#one", "#two", "#three", "#four", "#five"};
  ChannelRegistryHarness h;
  // Filled on the main thread before the others start, so the threads merely read these vectors
  // and need no lock for them.
  std::vector<std::vector<ChannelTerminal*>> terminals(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int s = 0; s < kSessionsPerThread; ++s) {
      // Nicks repeat across threads: several terminals of one user.
      terminals[t].push_back(&h.terminal("user" + std::to_string(s),
                                         TerminalSpec{.level = static_cast<std::uint64_t>(s % 3),
                                                      .registered = false}));
    }
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSessionsPerThread; ++s) {
        ChannelTerminal& terminal = *terminals[t][s];
        (void)h.registry->activate_session_index(terminal.member.handle);
        // Takes three neighbouring channels, wrapping at the end: t = 1 and s = 2 give indexes 3,
        // 4 and 0, so #four, #five and #one. Different threads therefore meet in the same
        // channels.
        for (int c = 0; c < 3; ++c) {
          auto change = h.join(terminal, channels[(t + s + c) % channels.size()]);
          if (change) {
            (void)h.registry->deliver_channel_notification_batch(std::move(change->notifications));
          }
        }
        ChannelTextRequest text{.session = terminal.member.handle,
                                .channel = channels[(t + s) % channels.size()],
                                .text = "hello",
                                .payload = "",
                                .utf8 = true,
                                .byte_limit = 64,
                                .silenced = false};
        (void)h.registry->deliver_member_text(text);
        text.text = "\"waves\"";
        (void)h.registry->deliver_member_emote(text);
        // Leaves the middle one of the three channels just joined, so the session keeps the other
        // two.
        if (s % 3 == 1) {
          auto left = h.registry->leave_channel(ChannelPartRequest{
              .session = terminal.member.handle,
              .channel = channels[(t + s + 1) % channels.size()],
              .job = ChannelJobData{.policy = testing::open_channel_policy(), .registered = nullptr},
          });
          if (left) {
            (void)h.registry->deliver_channel_notification_batch(std::move(left->notifications));
          }
        }
        // Ends the previous session of the same thread, whose turn is already over (s = 3 ends
        // session 2), so no thread goes on joining with a session that was ended.
        if (s % 4 == 3) {
          auto departure = h.registry->remove_session_from_channels(terminals[t][s - 1]->member.handle);
          if (departure) {
            (void)h.registry->deliver_channel_notification_batch(std::move(departure->notifications));
          }
        }
        (void)h.registry->list_page(std::nullopt, 3);
        (void)h.registry->list_entries();
        (void)h.registry->names_view(terminal.member.handle, 2, channels[t % channels.size()]);
        (void)h.registry->console_member_list(channels[s % channels.size()], 2);
        h.registry->set_member_share_count(terminal.member.handle, static_cast<std::uint64_t>(s));
      }
    });
  }
  // The comparison below makes many separate calls, which could disagree without any fault if a
  // thread were still changing members.
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::size_t memberships = 0;
  for (const auto& per_thread : terminals) {
    for (const ChannelTerminal* terminal : per_thread) {
      // This query gives an empty list for an ended session, so ended and living sessions go
      // through the same check.
      const std::vector<std::string> joined =
          h.registry->memberships_of_session(terminal->member.handle).value();
      std::set<std::string> listed;
      for (const std::string& channel : channels) {
        const auto members = h.registry->local_member_handles(channel);
        ASSERT_TRUE(members.has_value());
        if (members->contains(terminal->member.handle)) {
          listed.insert(channel);
        }
      }
      // A set would hide a channel recorded twice for one session, but joined.size() counts both
      // entries and the totals below would then differ.
      EXPECT_EQ(std::set<std::string>(joined.begin(), joined.end()), listed);
      memberships += joined.size();
    }
  }
  std::size_t members = 0;
  for (const std::string& channel : channels) {
    members += h.registry->local_member_handles(channel)->size();
  }
  // Also catches a handle left in a channel that belongs to none of the known terminals, which the
  // loop over terminals cannot see.
  EXPECT_EQ(memberships, members);
  // Keeps the test from passing on a registry where every join failed.
  EXPECT_GT(members, 0U);
}

} // namespace
} // namespace kestrum::testing
