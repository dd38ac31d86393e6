/*
 * Offers one line at a time to offer_inband_command and reports the chain's verdict apart from the
 * reply it sent. InbandBench wires the registries, the follow-up recorder and the mail job into
 * one runtime; user() creates the sessions and say() runs a line for one of them. The doubles are
 * shared with the runtime, so a test can script them after construction and read their records
 * after a line. The bench holds no ScriptedLinkQueries, so a test about links creates its own.
 */
#pragma once

// A bench for the in-band command chain: a real session registry (users with outboxes),
// a live channel registry whose members are those sessions, a recording follow-up
// executor, a scripted link query service and password-mail job. A line is offered to
// the chain as the channel text event offers it, and the answer is read back.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "channels/inband_command_chain.hpp"
#include "mail/password_reset_mail.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

// Records every follow-up and answers it as scripted.
class RecordingFollowUps final : public FollowUpExecutor {
public:
  // The payload is an owned copy, so it outlives the event. The slot is just the pointer that was
  // passed in; it is there to be compared, and may dangle once the line is done.
  struct Call {
    SessionEventKind kind{};
    std::uint16_t message_type = 0;
    std::string payload;
    std::optional<std::string> route;
    HandlerSlotScope* slot = nullptr;
  };
  // Mutable because execute() is const in the interface but has to record.
  mutable std::vector<Call> calls;
  EventCompletion completion = EventCompletion::Completed;
  SessionReplyBlocks answer; // sent on a reply of frame blocks (or as a part's frames)

  boost::asio::awaitable<EventCompletion> execute(const SessionRuntime& /*runtime*/,
                                                  SessionEvent event,
                                                  HandlerSlotScope* slot) const override {
    // An event whose content is not a frame is still recorded, with message type 0 and an empty
    // payload.
    const auto* frame = std::get_if<FrameEventContent>(&event.content);
    calls.push_back(Call{event.kind(), frame ? frame->frame.message_type : std::uint16_t{0},
                         frame ? std::string(frame->frame.payload.view()) : std::string(),
                         event.frame_note, slot});
    // The reply is sent only for Completed; with another completion scripted, the call is recorded
    // and the sender is left unused. The same scripted blocks serve both kinds of reply, and a
    // reply of neither kind gets nothing.
    if (completion == EventCompletion::Completed) {
      if (auto* blocks = std::get_if<OneShotSender<SessionReplyBlocks>>(&event.reply)) {
        (void)blocks->send(answer);
      } else if (auto* part = std::get_if<OneShotSender<ChannelMembershipReply>>(&event.reply)) {
        (void)part->send(ChannelMembershipReply{answer, DeferredRelease([this] { released = true; })});
      }
    }
    co_return completion;
  }
  // Turns true when the release callback handed over with a membership reply runs. The callback
  // holds a bare pointer to this object, which must therefore outlive the reply.
  mutable bool released = false;
};

// Answers from plain fields, copied on each query, so a query can be repeated with the same
// result.
class ScriptedLinkQueries final : public LinkQueryService {
public:
  std::vector<LinkedServerReport> servers;
  std::vector<std::pair<std::string, std::uint64_t>> lags;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Affects only send_channel_pings, which records the ping even when this is false.
  bool broadcast_ok = true;
  std::vector<ChannelPingRequest> pings;
  // The console pings noted: (ping, console, host).
  std::vector<std::tuple<ChannelPingRequest, std::string, std::string>> console_pings;

  boost::asio::awaitable<std::vector<LinkedServerReport>> linked_servers() override {
    co_return servers;
  }
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> link_lags() override {
    co_return lags;
  }
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  linked_server_pairs() override {
    co_return pairs;
  }
  // Derives the names from `servers`, in order, so scripting the servers also scripts the ping
  // targets. With no servers it reports true and an empty list.
  boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> ping_all_targets() override {
    std::vector<std::string> names;
    for (const LinkedServerReport& server : servers) {
      names.push_back(server.name);
    }
    co_return std::pair{true, names};
  }
  boost::asio::awaitable<bool> send_channel_pings(ChannelPingRequest ping) override {
    pings.push_back(std::move(ping));
    co_return broadcast_ok;
  }
  boost::asio::awaitable<bool> send_pings(std::vector<std::string> /*targets*/,
                                          std::uint32_t /*start_ms*/) override {
    co_return true;
  }
  boost::asio::awaitable<std::optional<LinkLiveStates>> link_live_states() override {
    co_return std::nullopt;
  }
  // Reports zero shares whatever the link id, rather than an absent value.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_share_counts(std::int32_t /*link_id*/) override {
    return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }
  void note_console_ping(const ChannelPingRequest& ping, std::string console,
                         std::string host) override {
    console_pings.emplace_back(ping, std::move(console), std::move(host));
  }
};

// Records the request whether the scripted result is success or failure, so a test of a failed
// mail can still check what was to be sent.
class ScriptedPasswordMail final : public PasswordResetMailJob {
public:
  bool result = true;
  mutable std::vector<PasswordResetMailRequest> requests;
  boost::asio::awaitable<bool> send(PasswordResetMailRequest request) const override {
    requests.push_back(std::move(request));
    co_return result;
  }
};

// The two parts vary independently: a row can take a line without replying, and a reply that was
// sent without frames is an empty vector, not none.
struct InbandOutcome {
  std::optional<EventCompletion> completion; // none: no row took the line
  std::optional<std::vector<DecodedFrame>> reply; // none: nothing was sent
};

class InbandBench {
public:
  InbandBench() {
    testing::set_up_event_runtime(runtime, sessions.registry, {.server_name = "hub.example"});
    runtime.channel_registry = channels.registry;
    runtime.follow_ups = follow_ups;
    runtime.password_reset_mail = mail;
  }

  // A logged-in user; with `channel`, also a member of it (the first member operates it).
  SessionHandle user(const std::string& name, UserLevel level = UserLevel::User,
                     std::optional<std::string> channel = "#Music",
                     std::optional<Ipv4Octets> address = Ipv4Octets{198, 51, 100, 7}) {
    const SessionHandle handle =
        outboxes.login(TestLogin{.name = name, .level = level, .advertised = address});
    if (channel) {
      // The terminal is created unregistered because its session comes from the login above; the
      // handle is filled in first, then its index is activated, and only then does it join. This
      // makes the channel member and the logged-in user the same session.
      ChannelTerminal& terminal = channels.terminal(
          name, TerminalSpec{.level = static_cast<std::uint64_t>(level), .registered = false});
      terminal.member.handle = handle;
      EXPECT_TRUE(channels.registry->activate_session_index(handle));
      (void)channels.joined(terminal, *channel);
    }
    return handle;
  }

  InbandOutcome say(const SessionHandle& session, std::string line, std::string channel = "#Music",
                    std::string alias = {}) {
    // The session must already be logged in, since its snapshot is dereferenced for the request.
    // It is taken anew for each line, so changes made by an earlier line are seen.
    const std::optional<SessionSnapshot> snapshot = sessions.reg().snapshot_by_session(session);
    EXPECT_TRUE(snapshot.has_value());
    auto [sender, receiver] = make_one_shot<SessionReplyBlocks>(io.get_executor());
    InbandCommandRequest request{line, channel, *snapshot, session, true, sender, alias};
    InbandOutcome outcome;
    outcome.completion = run_coro(io, [&] { return offer_inband_command(runtime, nullptr, request); });
    {
      // Destroys the sender if the chain did not use it. The receiver then learns that nothing
      // will come; with the sender still alive, the wait below would have no end for a line
      // without a reply.
      OneShotSender<SessionReplyBlocks> unsent = std::move(sender);
    }
    std::optional<SessionReplyBlocks> blocks = run_coro(io, [&] { return receiver.wait(); });
    if (blocks) {
      outcome.reply = decode_frames(*blocks);
    }
    return outcome;
  }

  // Gives what reached the session's outbox, which is separate from the direct reply returned by
  // say().
  std::vector<DecodedFrame> received(const SessionHandle& session) {
    return outboxes.frames(session);
  }

  boost::asio::io_context io;
  RegistryHarness sessions;
  // Built from `sessions`, so it has to be declared after it.
  OutboxLogins outboxes{sessions};
  ChannelRegistryHarness channels;
  std::shared_ptr<RecordingFollowUps> follow_ups = std::make_shared<RecordingFollowUps>();
  std::shared_ptr<ScriptedPasswordMail> mail = std::make_shared<ScriptedPasswordMail>();
  SessionRuntime runtime;
};

// "Server" lines in #Music.
inline std::vector<DecodedFrame> server_lines(std::initializer_list<std::string> texts,
                                              const std::string& channel = "#Music") {
  // The text "hi" with the default channel becomes a 403 frame reading "#Music Server hi"; the
  // frames keep the order of the texts, ready to compare with a reply or an outbox.
  std::vector<DecodedFrame> frames;
  for (const std::string& text : texts) {
    frames.push_back(DecodedFrame{403, channel + " Server " + text});
  }
  return frames;
}

} // namespace kestrum::testing
