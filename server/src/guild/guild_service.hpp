#pragma once

// GuildService: the guild runtime's shared state, through which local changes reach the
// connected guild peers. The guild relay wiring (guild_relay_wiring.hpp) creates it
// once at service start; the guild runtime extends this class with its peer
// connections, relay tables and guild operations.
//
// What it holds so far: the two texts of the "user is not online" notice used when a
// relayed message cannot be delivered, the maximum payload and protocol language of the
// service, the service handles the guild reaches local state through, and the local
// identity (server name and short label) that peers are told.
//
// Announcements go to every connected peer and never wait on one; a peer that cannot
// take one is handled by the guild itself. This base has no peer connections, so its
// announcements reach nobody; the guild runtime overrides them.
//
// Identity. `update_identity` compares and replaces the identity under the identity
// lock (a readers-writer lock, held for writing only for the compare and the replace)
// and announces it afterwards, outside the lock, only when it changed. The stored short
// label is always empty or a valid server label (protocol/guild_names.hpp). The lock is
// a std::shared_mutex, which a failing holder releases as usual, so the design's
// "poisoned identity lock" does not arise.
//
// Link bridge. The guild service is the GuildLinkBridge through which the server-link
// side hands it messages for guild-relayed users (guild_link_bridge.hpp). This base
// relays no user and owns none, so each operation answers false ("not a guild user")
// and prints nothing; the guild runtime overrides them.
//
// Channel members. The guild service is the GuildChannelPeers the channel registry asks
// about guild-relayed channel members (guild_channel_peers.hpp); this base relays none.
//
// Lookups. The guild service is the GuildLookups the session runtime's kinds ask
// (runtime/guild_lookups.hpp): whether a name is a guild peer's, the link speed of a
// guild-relayed user, and the presence shown to peers; this base has no peers.
//
// Thread-safe. Held through std::shared_ptr; parts that must not keep the guild alive
// hold a std::weak_ptr (set_once_weak.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guild/guild_channel_peers.hpp"
#include "guild/guild_link_bridge.hpp"
#include "runtime/guild_lookups.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct LinkedUserRecord;
class SessionRegistry;
class UserDirectory;

// The local server as guild peers know it.
struct GuildIdentity {
  std::string server_name;
  std::string short_label; // empty: no label

  friend bool operator==(const GuildIdentity&, const GuildIdentity&) = default;
};

// The identity for `server_name` and `short_label`, the label dropped (made empty) when
// it is not a valid server label.
[[nodiscard]] GuildIdentity guild_identity(std::string server_name, std::string short_label);

// The figures one connected guild peer last reported: its name and its user and file
// counts, each absent until reported.
struct GuildPeerFigures {
  std::string name;
  std::optional<std::uint64_t> users;
  std::optional<std::uint64_t> files;

  friend bool operator==(const GuildPeerFigures&, const GuildPeerFigures&) = default;
};

// What the wiring creates the service with.
struct GuildServiceParts {
  // The words before and after a nick in the notice that a user is not online.
  std::pair<std::string, std::string> user_offline_texts{};
  std::uint64_t max_payload = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  GuildIdentity identity{}; // its label is checked again by the constructor
  std::shared_ptr<SessionRegistry> sessions{};
  std::shared_ptr<UserDirectory> directory{};
};

class GuildService : public GuildLinkBridge, public GuildChannelPeers, public GuildLookups {
public:
  explicit GuildService(GuildServiceParts parts = {});
  virtual ~GuildService() = default;
  GuildService(const GuildService&) = delete;
  GuildService& operator=(const GuildService&) = delete;

  // A user-departure message for `nick` to every connected peer.
  virtual void announce_user_departure(std::string_view nick);
  // A user message with `user`'s record to every connected peer.
  virtual void announce_user_update(const LinkedUserRecord& user);
  // A local user joined (`joined`) or left `channel`: its name, shared-file count and
  // flag byte go to the guild peers. This base tells nobody.
  virtual void relay_channel_membership(bool /*joined*/, std::string_view /*name*/,
                                        std::uint64_t /*shared_files*/, std::uint8_t /*flag*/,
                                        std::string_view /*channel*/) {}
  // A linked server set the topic of `channel`: the channel name and the topic go to the
  // guild peers. This base tells nobody.
  virtual void relay_channel_topic(std::string_view /*channel*/, std::string_view /*topic*/) {}
  // The current local identity to every connected peer.
  virtual void announce_identity();

  // Replaces the local identity when the new one differs from the stored one (the label
  // checked as by guild_identity) and then announces it; does nothing when both texts
  // are unchanged.
  void update_identity(GuildIdentity next);

  // Copies of the local server name and short label, read under the identity lock.
  [[nodiscard]] GuildIdentity local_identity() const;

  // Whether the lower-cased nick is held in the guild-owned name set. This base owns
  // none.
  [[nodiscard]] virtual bool owns_nick(std::string_view /*folded_nick*/) const { return false; }
  // Whether the nick matches one of the guild's name patterns (reserved for the guild).
  // This base has none.
  [[nodiscard]] virtual bool matches_name_pattern(std::string_view /*nick*/) const {
    return false;
  }

  // Copies of the figures of every peer that has a live entry in the peer table, taken
  // under the table's lock. This base has no peers.
  [[nodiscard]] virtual std::vector<GuildPeerFigures> live_peer_figures() const { return {}; }

  // GuildLookups: this base has no peers and relays no user.
  [[nodiscard]] bool is_guild_name(std::string_view /*name*/) const override { return false; }
  [[nodiscard]] std::optional<RelayedUserSpeed>
  relayed_user_speed(std::string_view /*nick*/) const override {
    return std::nullopt;
  }
  void announce_presence(const PresenceProfile& /*profile*/) override {}

  // A local user's private message (GuildLookups); this base relays none.
  using GuildLookups::relay_private_message;
  // A local user's 626, 751 or 752 (GuildLookups) takes the same road as one from a link.
  bool relay_to_guild_user(std::string_view sender, std::string_view target,
                           std::uint16_t message_type,
                           std::optional<std::string_view> payload) override {
    return relay_message(sender, target, message_type, payload);
  }
  // GuildLinkBridge: this base knows no guild-relayed user.
  bool relay_private_message(std::string_view /*sender*/, std::string_view /*target*/,
                             std::string_view /*text*/) override {
    return false;
  }
  bool relay_transfer_failure(std::string_view /*target*/, std::uint16_t /*message_type*/,
                              std::string_view /*payload*/) override {
    return false;
  }
  bool relay_message(std::string_view /*sender*/, std::string_view /*target*/,
                     std::uint16_t /*message_type*/,
                     std::optional<std::string_view> /*payload*/) override {
    return false;
  }

  [[nodiscard]] const std::pair<std::string, std::string>& user_offline_texts() const noexcept {
    return parts_.user_offline_texts;
  }
  [[nodiscard]] std::uint64_t max_payload() const noexcept { return parts_.max_payload; }
  [[nodiscard]] ProtocolLanguage language() const noexcept { return parts_.language; }
  [[nodiscard]] const std::shared_ptr<SessionRegistry>& sessions() const noexcept {
    return parts_.sessions;
  }
  [[nodiscard]] const std::shared_ptr<UserDirectory>& directory() const noexcept {
    return parts_.directory;
  }

private:
  GuildServiceParts parts_; // `identity` unused here: the live one is below
  mutable std::shared_mutex identity_mutex_;
  GuildIdentity identity_;
};

} // namespace kestrum
