#pragma once

// Shared pieces of the delivery tests: a real session registry whose committed
// terminals have real outboxes the test reads, a user directory of remote users, and a
// link egress that records what it was given.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "registry/session_outbox.hpp"
#include "runtime/guild_lookups.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/remote_entry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {

// One logged-in terminal and the driver's end of its outbox.
struct TestTerminal {
  SessionHandle handle;
  std::shared_ptr<BudgetedReceiver> receiver;
  BudgetedSender sender;

  // Every frame queued so far, taken out of the outbox.
  std::vector<testing::DecodedFrame> take_frames() const {
    std::vector<testing::DecodedFrame> frames;
    while (std::optional<OutboxMessage> message = receiver->try_recv()) {
      for (const testing::DecodedFrame& frame : testing::decode_frames(message->frames)) {
        frames.push_back(frame);
      }
    }
    return frames;
  }
};

struct TerminalOptions {
  std::uint64_t byte_limit = 65536 + 4;
  std::uint8_t text_encoding = 1; // 1 UTF-8, 0 CP932
  bool xkp_9320_on = false;
  std::vector<std::string> ignored{}; // folded names on the terminal's ignore list
  std::optional<XkpHashState> xkp_hash_state{}; // the session negotiated the companion frames
};

// The io_context the outboxes' queues are bound to; a base of the harness so that it
// outlives the registry that holds the queues.
struct DeliveryContext {
  boost::asio::io_context io;
};

class DeliveryHarness : public DeliveryContext, public RegistryHarness {
public:
  // Logs `login` in (a further terminal when the name is online) with a fresh outbox.
  TestTerminal connect(const TestLogin& login, const TerminalOptions& options = {}) {
    const std::string key = nick_key(login.name);
    const SessionId id = test_session_id(next_id++);
    auto reserved = reg().is_name_taken(login.name) ? reg().reserve_additional_terminal(key, id, 1)
                                                    : reg().reserve(key, id, 0);
    EXPECT_TRUE(reserved.has_value()) << login.name;
    TestTerminal terminal;
    if (!reserved) {
      return terminal;
    }
    auto [sender, receiver] = make_session_outbox(io.get_executor(), options.byte_limit);
    CommitRequest request = commit_request(*reserved, login);
    request.outbox = sender;
    request.identity.text_encoding = options.text_encoding;
    request.xkp_9320_on = options.xkp_9320_on;
    request.xkp_hash_state = options.xkp_hash_state;
    EXPECT_TRUE(reg().commit(std::move(request)).has_value()) << login.name;
    if (!options.ignored.empty()) {
      SessionRegistryTestAccess::edit(reg(), *reserved, [&](SessionEntry& entry) {
        entry.record->ignore_list =
            std::make_shared<const std::vector<std::string>>(options.ignored);
      });
    }
    terminal.handle = *reserved;
    terminal.receiver = std::make_shared<BudgetedReceiver>(std::move(receiver));
    terminal.sender = sender;
    return terminal;
  }

  bool close_raised(const TestTerminal& terminal) {
    return controls.at(terminal.handle).is_raised();
  }

  std::optional<SessionSnapshot> snapshot(const TestTerminal& terminal) {
    return reg().snapshot_by_session(terminal.handle);
  }
};

// A directory of remote users: entries per nick key (main entry first) and routes.
class FakeRemoteDirectory final : public UserDirectory {
public:
  std::map<std::string, std::vector<NetworkUserView>> entries;
  std::map<std::int32_t, LinkRoute> routes;
  LinkShareSums sums; // what the linked servers report

  void add(const NetworkUserView& entry) { entries[nick_key(entry.name)].push_back(entry); }

  // The entry of `nick` that `slot` of link `link_id` reports, if any.
  NetworkUserView* entry_on_link(std::string_view nick, std::int64_t link_id, std::int32_t slot) {
    for (NetworkUserView& entry : entries[nick_key(nick)]) {
      if (entry.link_id == link_id && entry.link_slot == slot) {
        return &entry;
      }
    }
    return nullptr;
  }

  // The real directory's cloak setter: an absent `cloaked` turns the cloak over.
  RemoteCloakOutcome change_remote_cloak(std::string_view nick, std::int64_t link_id,
                                         std::int32_t slot, std::optional<bool> cloaked) {
    NetworkUserView* entry = entry_on_link(nick, link_id, slot);
    if (entry == nullptr) {
      return {};
    }
    const bool next = cloaked.value_or(!entry->cloaked);
    if (next == entry->cloaked) {
      return {RemoteCloakOutcome::Kind::Unchanged, std::nullopt};
    }
    entry->cloaked = next;
    return {RemoteCloakOutcome::Kind::Changed, *entry};
  }

  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    return lookup_network_user_location(nick);
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  std::optional<NetworkUserView>
  lookup_network_user_location(std::string_view nick) const override {
    const auto found = entries.find(nick_key(nick));
    if (found == entries.end() || found->second.empty() || found->second.front().suppressed) {
      return std::nullopt;
    }
    return found->second.front();
  }
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    const auto found = entries.find(nick_key(nick));
    return found == entries.end() ? std::vector<NetworkUserView>{} : found->second;
  }
  std::vector<std::pair<std::string, NetworkUserView>> users_snapshot() const override {
    std::vector<std::pair<std::string, NetworkUserView>> users;
    for (const auto& [key, list] : entries) {
      if (!list.empty()) {
        users.emplace_back(key, list.front());
      }
    }
    return users;
  }
  LinkShareSums link_share_sums() const override { return sums; }
  // As the network directory answers: no before it holds its first remote user.
  bool may_hold_remote_users() const noexcept override { return !entries.empty(); }
  std::optional<LinkRoute> route_for_link(std::int32_t slot) const override {
    const auto found = routes.find(slot);
    return found == routes.end() ? std::nullopt : std::optional(found->second);
  }
};

// A delivery world whose runtime answers session events: the registry's users, and a
// directory of users behind links that the test fills.
class DeliveryEventsHarness : public DeliveryHarness {
public:
  SessionRuntime runtime;
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();

  explicit DeliveryEventsHarness(testing::EventRuntimeBasics basics = {}) {
    testing::set_up_event_runtime(runtime, registry, std::move(basics));
    runtime.user_directory = directory;
  }
};

// The lookups every directory answers, over a FakeRemoteDirectory, for fakes that add a
// setter of the real directory or two.
class RemoteUsersDirectory : public UserDirectory {
public:
  FakeRemoteDirectory users;
  void add(const NetworkUserView& entry) { users.add(entry); }
  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    return users.lookup_network_user(nick);
  }
  std::vector<RemoteLocation> remote_locations(std::string_view nick) const override {
    return users.remote_locations(nick);
  }
  UserPresence find_user_presence(std::string_view nick) const override {
    return users.find_user_presence(nick);
  }
};

inline LinkRoute link_route(std::int32_t slot, std::int64_t link_id, std::uint8_t encoding) {
  LinkRoute route;
  route.link_slot = slot;
  route.link_id = link_id;
  route.text_encoding = encoding;
  return route;
}

// Records every frame it is handed; accepts while `accepting`.
class RecordingLinkEgress final : public LinkEgress {
public:
  struct Sent {
    std::optional<std::string> nick; // none for send_to_link
    std::int64_t link_id = 0;
    std::int32_t link_slot = 0;
    std::uint16_t type = 0;
    std::string payload;
  };
  bool accepting = true;
  std::vector<Sent> sent;

  boost::asio::awaitable<bool> send_to_user(std::string nick, std::int64_t link_id,
                                            std::int32_t link_slot,
                                            protocol::Frame frame) override {
    sent.push_back({std::move(nick), link_id, link_slot, frame.message_type,
                    std::string(frame.payload.view())});
    co_return accepting;
  }
  boost::asio::awaitable<bool> send_to_link(std::int64_t link_id, std::int32_t link_slot,
                                            protocol::Frame frame) override {
    co_return send_to_link_now(link_id, link_slot, std::move(frame));
  }
  bool send_to_link_now(std::int64_t link_id, std::int32_t link_slot,
                        protocol::Frame frame) override {
    sent.push_back(
        {std::nullopt, link_id, link_slot, frame.message_type, std::string(frame.payload.view())});
    return accepting;
  }
  // The announcement of each pong text it knows; none for any other.
  std::map<std::string, std::string> pongs;
  boost::asio::awaitable<std::optional<std::string>> render_server_pong(std::string text) override {
    const auto found = pongs.find(text);
    co_return found == pongs.end() ? std::nullopt : std::optional(found->second);
  }
};

// A guild that relays the names it is told of and records what it was handed.
class FakeGuildLookups final : public GuildLookups {
public:
  std::vector<std::string> relayed;
  bool takes = true;
  struct Relayed {
    std::string sender;
    std::string target;
    std::string text;
    bool quiet = false;
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };
  std::vector<Relayed> handed;
  // Messages handed to relay_to_guild_user: type, sender, target and text.
  std::vector<std::string> messages;

  bool is_guild_name(std::string_view name) const override {
    return std::find(relayed.begin(), relayed.end(), name) != relayed.end();
  }
  std::optional<RelayedUserSpeed> relayed_user_speed(std::string_view /*nick*/) const override {
    return std::nullopt;
  }
  void announce_presence(const PresenceProfile& /*profile*/) override {}
  bool relay_private_message(std::string_view sender, std::string_view target,
                             std::string_view text, bool quiet) override {
    handed.push_back({std::string(sender), std::string(target), std::string(text), quiet});
    return takes;
  }
  // A link's private message, recorded as an unquiet one.
  bool relay_linked_private_message(std::string_view sender, std::string_view target,
                                    std::string_view text) override {
    return relay_private_message(sender, target, text, false);
  }
  bool relay_to_guild_user(std::string_view sender, std::string_view target,
                           std::uint16_t message_type,
                           std::optional<std::string_view> payload) override {
    if (!is_guild_name(target)) {
      return false;
    }
    messages.push_back(std::to_string(message_type) + " " + std::string(sender) + ">" +
                       std::string(target) + (payload ? " " + std::string(*payload) : ""));
    return takes;
  }
};

} // namespace kestrum
