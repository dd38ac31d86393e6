/*
 * Stands in for the channel registry and channel list behind a SessionRuntime, so an event can run
 * without real channels. A test sets the public answer fields, runs the event, then reads the
 * recorded requests and the log. Both fakes push to the same CallLog, so their entries appear in
 * true call order. Most overrides log a short word; remove_session_from_channels and
 * current_policy leave no trace.
 */
#pragma once

// A channel registry and channel list for the channel event tests: each operation
// answers what the test scripted and records what it was asked, in order, in one shared
// call log (so tests can check the order of registry calls and neighbour calls).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "channels/channel_list.hpp"
#include "channels/registry/channel_registry.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

using CallLog = std::shared_ptr<std::vector<std::string>>;

// The scripted answers start as successes holding default values, so the default flood check finds
// no candidate and a test sets only what it cares about. Answers are returned as copies, so the
// same one is given again until the test changes it.
class FakeChannelRegistry final : public ChannelRegistry {
public:
  // The log must not be null, because the overrides push to it unchecked.
  explicit FakeChannelRegistry(CallLog log) : log_(std::move(log)) {}

  // Scripted answers.
  std::expected<std::optional<FloodCandidate>, ChannelError> candidate = std::optional<FloodCandidate>();
  std::expected<ChannelTextDelivery, ChannelError> delivery = ChannelTextDelivery{};
  std::expected<ChannelMembershipChange, ChannelError> join = ChannelMembershipChange{};
  std::expected<ChannelMembershipChange, ChannelError> leave = ChannelMembershipChange{};
  ChannelMemberAccess access;
  ChannelDeliveryCounts counts;

  // What was asked.
  struct TextCall {
    std::string channel;
    std::string text;
    std::string payload;
    bool utf8 = false;
    std::size_t byte_limit = 0;
    bool silenced = false;
  };
  // Plain texts and emotes are recorded in the same two vectors; only the log word tells them
  // apart, for example "candidate" against "emote-candidate".
  std::vector<TextCall> candidate_calls;
  std::vector<TextCall> delivery_calls;
  std::vector<ChannelJoinRequest> join_calls;
  std::vector<ChannelPartRequest> leave_calls;
  std::vector<ChannelNotificationBatch> delivered_batches;

  // Succeeds with an empty departure and writes no log entry, so a test cannot see from the log
  // that it was called.
  std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle& /*session*/) override {
    return ChannelDeparture{};
  }
  // The batch is taken over whole, so a test can inspect the notices afterwards; the counts
  // answered are the scripted ones and are not worked out from the batch.
  ChannelDeliveryCounts deliver_channel_notification_batch(ChannelNotificationBatch batch) override {
    log_->push_back("notices");
    delivered_batches.push_back(std::move(batch));
    return counts;
  }
  std::expected<std::optional<FloodCandidate>, ChannelError>
  flood_check_candidate(const ChannelTextRequest& request) override {
    return scripted_candidate("candidate", request);
  }
  std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_text(const ChannelTextRequest& request) override {
    return scripted_delivery("deliver", request);
  }
  // Emotes answer the same scripted candidate and delivery.
  std::expected<std::optional<FloodCandidate>, ChannelError>
  emote_flood_candidate(const ChannelTextRequest& request) override {
    return scripted_candidate("emote-candidate", request);
  }
  std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_emote(const ChannelTextRequest& request) override {
    return scripted_delivery("emote", request);
  }
  std::expected<ChannelMembershipChange, ChannelError>
  join_channel(const ChannelJoinRequest& request) override {
    log_->push_back("join");
    join_calls.push_back(request);
    return join;
  }
  std::expected<ChannelMembershipChange, ChannelError>
  leave_channel(const ChannelPartRequest& request) override {
    log_->push_back("leave");
    leave_calls.push_back(request);
    return leave;
  }
  // The arguments go into the log entry itself instead of a vector: nick "bob", level 3 and
  // channel "#a" give "access bob 3 #a".
  ChannelMemberAccess member_access(std::string_view nick, std::uint64_t level,
                                    std::string_view channel) override {
    log_->push_back("access " + std::string(nick) + " " + std::to_string(level) + " " +
                    std::string(channel));
    return access;
  }

private:
  // Copies the texts into owned strings, so a record stays valid after the request is gone. The
  // values fill TextCall by position, so their order must follow its fields; swapping two of the
  // strings would still compile.
  static TextCall text_call(const ChannelTextRequest& request) {
    return {std::string(request.channel), std::string(request.text), std::string(request.payload),
            request.utf8,                  request.byte_limit,         request.silenced};
  }
  // Both flood checks end here, so they share one answer and one record; the caller supplies just
  // the word to log.
  std::expected<std::optional<FloodCandidate>, ChannelError>
  scripted_candidate(std::string logged, const ChannelTextRequest& request) {
    log_->push_back(std::move(logged));
    candidate_calls.push_back(text_call(request));
    return candidate;
  }
  std::expected<ChannelTextDelivery, ChannelError>
  scripted_delivery(std::string logged, const ChannelTextRequest& request) {
    log_->push_back(std::move(logged));
    delivery_calls.push_back(text_call(request));
    return delivery;
  }
  CallLog log_;
};

// Answers the join and part jobs from two separate fields, so one can be scripted to fail while
// the other succeeds.
class FakeChannelList final : public ChannelList {
public:
  explicit FakeChannelList(CallLog log) : log_(std::move(log)) {}

  std::expected<ChannelJobData, ChannelError> join_job = ChannelJobData{};
  std::expected<ChannelJobData, ChannelError> part_job = ChannelJobData{};
  ChannelRuntimePolicy policy;

  // The entry is logged when the coroutine is awaited, not when it is created, because an
  // awaitable starts suspended. The channel is taken by value so that it lives in the coroutine
  // frame until then. The method is const, but the log can still grow since only the pointer to it
  // is a member.
  boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_join_job(std::string channel) const override {
    log_->push_back("join job " + channel);
    co_return join_job;
  }
  boost::asio::awaitable<std::expected<ChannelJobData, ChannelError>>
  await_part_job(std::string channel) const override {
    log_->push_back("part job " + channel);
    co_return part_job;
  }
  // Read without a log entry, so policy lookups do not disturb a test that compares the whole log.
  ChannelRuntimePolicy current_policy() const override { return policy; }

private:
  CallLog log_;
};

// The fields of `runtime` every channel event reads: the sessions, the channels and
// their list, a 2,048-byte payload limit and English texts.
inline void set_channel_event_runtime(SessionRuntime& runtime,
                                      std::shared_ptr<SessionRegistry> sessions,
                                      std::shared_ptr<ChannelRegistry> channels,
                                      std::shared_ptr<ChannelList> list) {
  testing::set_up_event_runtime(runtime, std::move(sessions));
  runtime.channel_registry = std::move(channels);
  runtime.channel_list = std::move(list);
}

// The runtime of a channel event test over a real session registry and a fake channel
// registry and list, which write what they are asked into one call log.
class FakeChannelEventBench {
public:
  // The body runs after the member initialisers below, so the registry, both fakes and the log
  // exist by the time the runtime receives them.
  FakeChannelEventBench() { set_channel_event_runtime(runtime, sessions.registry, channels, list); }

  boost::asio::io_context io;
  // Must stay above channels and list: members are initialised in declaration order, and both
  // fakes copy this pointer.
  CallLog log = std::make_shared<std::vector<std::string>>();
  RegistryHarness sessions;
  // Held by the concrete type so tests can reach the scripted fields; the runtime shares the same
  // object through its base class, so changes made after construction take effect.
  std::shared_ptr<FakeChannelRegistry> channels = std::make_shared<FakeChannelRegistry>(log);
  std::shared_ptr<FakeChannelList> list = std::make_shared<FakeChannelList>(log);
  // Declared last and therefore destroyed first, while the io context and the sessions still
  // exist.
  SessionRuntime runtime;
};

} // namespace kestrum::testing
