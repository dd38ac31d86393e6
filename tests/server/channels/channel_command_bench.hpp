#pragma once

// A runtime for the channel command events: a session registry whose users have real
// outboxes, a live channel registry and the stored channel list over a real main
// database (its jobs run on a blocking-work pool). Users join channels directly through
// the registry; an event is run to its end and its answer read back.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "async/one_shot.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/stored_channel_list.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

using ChannelEventRun = boost::asio::awaitable<EventCompletion> (*)(const SessionRuntime&,
                                                                    HandlerSlotScope*,
                                                                    SessionEvent);

class ChannelCommandBench {
public:
  ChannelCommandBench() {
    auto created = StoredChannelList::create(database.database(), channels, pool);
    EXPECT_TRUE(created.has_value());
    list = created ? *created : nullptr;
    testing::set_up_event_runtime(runtime, sessions.registry, {.server_name = "hub"});
    runtime.channel_registry = channels;
    runtime.channel_list = list;
  }

  // A logged-in user with an outbox; `mode_mask` holds its user-mode bits. A user with
  // `account` may log in again (one more terminal).
  SessionHandle user(const std::string& name, UserLevel level, std::uint64_t mode_mask = 0,
                     std::string address = "198.51.100.7",
                     std::optional<AccountRef> account = std::nullopt) {
    const SessionHandle handle = logins.login({.name = name,
                                               .level = level,
                                               .account = account,
                                               .address = std::move(address),
                                               .mode_mask = mode_mask});
    EXPECT_TRUE(channels->activate_session_index(handle));
    return handle;
  }

  // Puts the user into `channel` (created when missing) and forgets what it was sent.
  void join(const SessionHandle& handle, const std::string& channel) {
    const auto snapshot = sessions.reg().snapshot_by_session(handle);
    ASSERT_TRUE(snapshot.has_value());
    ChannelRuntimePolicy policy;
    policy.allow_dynamic_create = true;
    policy.max_channels_per_user = 15;
    policy.max_channels_total = 1023;
    auto change = channels->join_channel(ChannelJoinRequest{
        .session = handle,
        .member = channel_member_of(*snapshot, 0),
        .channel = channel,
        .job = ChannelJobData{.policy = policy, .registered = nullptr},
        .policy_checks = true,
        .hash_prefix = false,
        .announce_operator = false,
        .server_alias = "hub",
    });
    ASSERT_TRUE(change.has_value() && change->member_changed) << channel;
    (void)channels->deliver_channel_notification_batch(std::move(change->notifications));
    (void)logins.messages(handle);
  }

  // Runs the event of `kind` for `payload` (a frame of `type`) from `session`; the
  // answer's frames, none when the event gave no answer.
  std::optional<std::vector<DecodedFrame>> send(ChannelEventRun run, SessionEventKind kind,
                                                std::uint16_t type, std::string payload,
                                                const SessionHandle& session,
                                                std::optional<std::string> note = std::nullopt) {
    EventReplyRun answer = run_event_reply(
        io,
        frame_event(
            kind,
            {.sender = session, .type = type, .payload = std::move(payload), .frame_note = note}),
        [&](SessionEvent event) { return run(runtime, nullptr, std::move(event)); });
    last_completion = answer.completion;
    return std::move(answer.frames);
  }

  // Every frame queued to the session since the last look, in order.
  std::vector<DecodedFrame> received(const SessionHandle& handle) { return logins.frames(handle); }

  boost::asio::io_context io;
  RegistryHarness sessions;
  OutboxLogins logins{sessions};
  AccountDatabase database;
  BlockingPool pool{2};
  std::shared_ptr<ChannelRegistry> channels =
      std::make_shared<ChannelRegistry>(2048, ProtocolLanguage::English);
  std::shared_ptr<StoredChannelList> list;
  SessionRuntime runtime;
  std::optional<EventCompletion> last_completion;
};

} // namespace kestrum::testing
