#include "channels/registry/channel_operator_notices.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/channel.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

TEST(ChannelModeTexts, ChangesAndSummariesListModesInOneOrder) {
  constexpr std::uint64_t P = ChannelModes::kPrivate;
  constexpr std::uint64_t M = ChannelModes::kModerated;
  constexpr std::uint64_t T = ChannelModes::kTopic;
  constexpr std::uint64_t R = ChannelModes::kRegistered;
  EXPECT_EQ(format_channel_mode_changes(P | T, M | T), " -PRIVATE +MODERATED");
  EXPECT_EQ(format_channel_mode_changes(0, R | T | M | P),
            " +PRIVATE +MODERATED +TOPIC +REGISTERED");
  EXPECT_EQ(format_channel_mode_changes(T, T), "");
  EXPECT_EQ(channel_mode_words(R | T | P), "PRIVATE TOPIC REGISTERED");
  EXPECT_EQ(channel_mode_words(0), "<empty>");
}

TEST(ChannelOperatorNotices, OnlyOperatorsKeepingTheChannelCategoryHearThem) {
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
  testing::set_up_event_runtime(runtime, harness.registry);
  const SessionHandle listening = logins.login({.name = "mod", .level = UserLevel::Moderator});
  const SessionHandle muted = logins.login(
      {.name = "muted", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeChannel});
  const SessionHandle user = logins.login({.name = "user", .level = UserLevel::User});

  operator_notice_channel_mode(
      runtime, "amy", "#Room",
      format_channel_mode_changes(ChannelModes::kPrivate | ChannelModes::kTopic,
                                  ChannelModes::kModerated | ChannelModes::kTopic));
  operator_notice_channel_ban(runtime, "amy", "#Room", ChannelBanChange::List, std::nullopt);
  operator_notice_channel_ban(runtime, "amy", "#Room", ChannelBanChange::Add, std::nullopt);
  operator_notice_channel_operator(runtime, "amy", "bob", "#Room", true);
  EXPECT_EQ(logins.messages(listening),
            (Messages{{{404, "amy changed mode on channel #Room: -PRIVATE +MODERATED"}},
                      {{404, "amy banned  on #Room"}},
                      {{404, "amy deopped bob on channel #Room."}}}));
  EXPECT_TRUE(logins.messages(muted).empty());
  EXPECT_TRUE(logins.messages(user).empty());
}

} // namespace
} // namespace kestrum
