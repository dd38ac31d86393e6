#pragma once

// A live channel registry with member terminals that have real outboxes and close
// signals, for the registry's tests: terminals are registered sessions, joins are made
// with a permissive policy unless a test gives another, and what reached a terminal's
// outbox can be read back.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channels/records/channel_definition.hpp"
#include "channels/registry/channel_registry.hpp"
#include "encoding/unicode_case.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_outbox.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum::testing {

// One member terminal: the member record joins use, and the session's ends of its
// outbox and close signal.
struct ChannelTerminal {
  ChannelMember member;
  BudgetedReceiver outbox;
  CloseSignalReceiver close;
};

// How a terminal is made.
struct TerminalSpec {
  std::uint64_t level = 1;
  bool utf8 = true;
  bool cloaked = false;
  std::uint64_t shared_files = 0;
  std::uint8_t link_type = 0;
  std::optional<std::array<std::uint8_t, 4>> ipv4{};
  std::uint64_t outbox_bytes = 1 << 20;
  bool registered = true; // given an index entry (activate_session_index)
};

// How a join is made.
struct JoinSpec {
  bool policy_checks = true;
  bool hash_prefix = false;
  bool announce_operator = false;
  std::optional<ChannelRuntimePolicy> policy{};
  std::shared_ptr<const RegisteredChannelSnapshot> registered{};
};

// A policy that gets in no test's way: creation allowed, generous limits.
inline ChannelRuntimePolicy open_channel_policy() {
  ChannelRuntimePolicy policy;
  policy.allow_dynamic_create = true;
  policy.max_channels_per_user = 15;
  policy.max_channels_total = 1023;
  policy.anonymous_user_cap = 1000;
  return policy;
}

// A registered channel definition with the given settings.
inline ChannelDefinition registered_definition(std::string_view name, bool anonymous = false,
                                               std::string label = {}) {
  auto definition = ChannelDefinition::from_parts(name, "stored topic", false, UserLevel::User, 100);
  EXPECT_TRUE(definition.has_value()) << name;
  definition->motd = "stored motd";
  definition->is_anonymous = anonymous;
  definition->anonymous_label = std::move(label);
  return std::move(*definition);
}

inline std::shared_ptr<const RegisteredChannelSnapshot>
registered_set(std::vector<ChannelDefinition> definitions, std::uint64_t revision) {
  return std::make_shared<const RegisteredChannelSnapshot>(
      RegisteredChannelSnapshot{std::move(definitions), revision});
}

class ChannelRegistryHarness {
public:
  explicit ChannelRegistryHarness(std::uint64_t frame_limit = 2048)
      : registry(std::make_shared<ChannelRegistry>(frame_limit, ProtocolLanguage::English)) {}

  // A new terminal of `nick`; a second terminal of a nick is just another call.
  ChannelTerminal& terminal(const std::string& nick, const TerminalSpec& terminal_shape = {}) {
    auto [sender, receiver] = make_session_outbox(outbox_context().get_executor(), terminal_shape.outbox_bytes);
    auto [control, close] = make_close_signal();
    ChannelMember member;
    member.level = terminal_shape.level;
    member.nick = nick;
    member.folded_nick = encoding::unicode_lowercase(nick);
    member.client = "test client";
    member.shared_files = terminal_shape.shared_files;
    member.ipv4 = terminal_shape.ipv4;
    member.cloaked = terminal_shape.cloaked;
    member.utf8 = terminal_shape.utf8;
    member.link_type = terminal_shape.link_type;
    member.outbox = std::move(sender);
    member.control = std::move(control);
    member.handle = SessionHandle{SessionId{}, next_generation_++};
    member.handle.id.bytes[0] = static_cast<std::uint8_t>(member.handle.generation);
    member.handle.id.bytes[1] = static_cast<std::uint8_t>(member.handle.generation >> 8);
    if (terminal_shape.registered) {
      EXPECT_TRUE(registry->activate_session_index(member.handle));
    }
    terminals_.push_back(ChannelTerminal{std::move(member), std::move(receiver), std::move(close)});
    return terminals_.back();
  }

  std::expected<ChannelMembershipChange, ChannelError>
  join(const ChannelTerminal& terminal, std::string channel, const JoinSpec& join_options = {}) {
    ChannelJoinRequest request{
        .session = terminal.member.handle,
        .member = terminal.member,
        .channel = std::move(channel),
        .job = ChannelJobData{.policy = join_options.policy.value_or(open_channel_policy()),
                              .registered = join_options.registered},
        .policy_checks = join_options.policy_checks,
        .hash_prefix = join_options.hash_prefix,
        .announce_operator = join_options.announce_operator,
        .server_alias = "hub",
    };
    return registry->join_channel(request);
  }

  // A join that must succeed, with its notices delivered; its frames.
  std::vector<DecodedFrame> joined(const ChannelTerminal& terminal, std::string channel,
                                   const JoinSpec& join_options = {}) {
    auto change = join(terminal, std::move(channel), join_options);
    EXPECT_TRUE(change.has_value()) << (change ? "" : error_debug(change.error()));
    if (!change) {
      return {};
    }
    (void)registry->deliver_channel_notification_batch(std::move(change->notifications));
    return decode_frames(change->frames);
  }

  // The outbox messages the terminal received so far, each as its frames.
  static std::vector<std::vector<DecodedFrame>> messages(ChannelTerminal& terminal) {
    std::vector<std::vector<DecodedFrame>> out;
    while (std::optional<OutboxMessage> message = terminal.outbox.try_recv()) {
      out.push_back(decode_frames(message->frames));
    }
    return out;
  }

  // Every frame the terminal received so far, in order.
  static std::vector<DecodedFrame> received(ChannelTerminal& terminal) {
    std::vector<DecodedFrame> out;
    for (std::vector<DecodedFrame>& message : messages(terminal)) {
      out.insert(out.end(), message.begin(), message.end());
    }
    return out;
  }

  std::shared_ptr<ChannelRegistry> registry;

private:
  // The outboxes' queues may outlive the harness inside notifications a test keeps: their
  // context lives as long as the test program.
  static boost::asio::io_context& outbox_context() {
    static boost::asio::io_context context;
    return context;
  }

  std::uint64_t next_generation_ = 1;
  std::deque<ChannelTerminal> terminals_;
};

} // namespace kestrum::testing
