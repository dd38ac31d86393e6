#pragma once

// LinkQueryService: what the session runtime asks the server-link layer about the
// linked servers (the '>server' queries, the admin debug counters). The link layer
// implements it and installs it, held weakly, in the runtime record's link-query slot
// (link_query_service(runtime) upgrades it for one use); while none is installed the
// queries answer with what they have here.
//
// The link runtime's session ports implement it (links/publish/session_link_ports.hpp).
//
// Thread-safe; the link layer logs its own failures.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/share_figures.hpp"

namespace kestrum {

struct SessionRuntime;

// One linked server as the link layer reports it (not the stored link settings of
// links/store/linked_server_entry.hpp).
struct LinkedServerReport {
  std::string name{};      // its host name
  std::string alias{};     // its public alias; may be empty
  std::string version{};
  std::string via{};       // the host it is reached through; empty: linked directly
  bool ts{false};          // its ts flag, as >server ts shows it
  std::string via_alias{}; // the public alias of `via`; may be empty
  std::int32_t link_id{0};
  std::uint16_t port{0};

  friend bool operator==(const LinkedServerReport&, const LinkedServerReport&) = default;
};

// What the link layer knows now of a server it links or tries to link, for the
// administration's list of linked servers.
enum class LinkLiveStage : std::uint8_t {
  Connecting = 0, // being dialled, or dialled and not yet logging in
  LoggingIn = 1,  // the link login or the initial sync runs
  Linked = 2,     // linked directly and synchronized
  LinkedVia = 3,  // known behind another linked server (`via`)
  Stalled = 4,    // linked directly, but answering nothing past its ping deadline
};

// What a direct link last reported of its side.
using LinkLiveCounts = NetworkShareFigures;

// What the initial sync towards a direct link left of this server's registered
// accounts: how many it did not carry, and how many of those are still to be sent.
struct LinkLiveAccounts {
  std::uint64_t left_out = 0;
  std::uint64_t pending = 0;

  friend bool operator==(const LinkLiveAccounts&, const LinkLiveAccounts&) = default;
};

struct LinkLiveEntry {
  std::string host; // as the link layer names the server (its stored host name)
  LinkLiveStage stage = LinkLiveStage::Connecting;
  std::string via{};                    // LinkedVia only
  std::optional<LinkLiveCounts> counts{}; // what a direct link last reported of its side
  std::optional<std::uint64_t> connected_seconds{}; // since a live session's link came up
  std::optional<LinkLiveAccounts> accounts{}; // none when the link takes no accounts

  friend bool operator==(const LinkLiveEntry&, const LinkLiveEntry&) = default;
};

// The code of how each peer host's link last ended or failed, by ASCII-lower-cased host:
// 0 unreachable, 1 refused, 2 authentication failed, 3 lost, 4 closed by the peer,
// 5 dropped by an operator.
using LinkEndReasons = std::map<std::string, std::uint8_t, std::less<>>;

struct LinkLiveStates {
  std::vector<LinkLiveEntry> entries;
  LinkEndReasons reasons;

  friend bool operator==(const LinkLiveStates&, const LinkLiveStates&) = default;
};

// What a channel ping carries to the servers it goes to.
struct ChannelPingRequest {
  std::string requester;
  std::string channel;
  std::uint64_t start_ms = 0; // monotonic milliseconds, never 0
};

class LinkQueryService {
public:
  virtual ~LinkQueryService() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<LinkedServerReport>> linked_servers() = 0;
  // (server name, lag in milliseconds).
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>>
  link_lags() = 0;
  // (server name, that server's console user name).
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  linked_server_pairs() = 0;
  // The link peers a ping-all goes to; false as `first` when they cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<std::pair<bool, std::vector<std::string>>>
  ping_all_targets() = 0;
  // Sends the channel pings of a ping-all; false when the broadcast failed.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send_channel_pings(ChannelPingRequest ping) = 0;
  // Notes that the console `console` of the linked server `host` was pinged from
  // `ping.channel` at `ping.start_ms`: its pong comes back as it left it, and this server
  // shows it as the channel's pong line, the time measured on this server's own clock.
  virtual void note_console_ping(const ChannelPingRequest& /*ping*/, std::string /*console*/,
                                 std::string /*host*/) {}
  // Pings each of `targets` (from ping_all_targets) stamped with `start_ms` (monotonic
  // milliseconds, 32 bits); false when routing failed.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  send_pings(std::vector<std::string> targets, std::uint32_t start_ms) = 0;
  // The live state of the links; none when this implementation keeps none (only
  // linked_servers() is known then).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<LinkLiveStates>> link_live_states() = 0;
  // The (users, files) the link of `link_id` last reported: 0 and 0 for a link that
  // reported none; none when they cannot be read.
  [[nodiscard]] virtual std::optional<std::pair<std::uint32_t, std::uint32_t>>
  link_share_counts(std::int32_t link_id) = 0;
};

// The installed service, upgraded under its slot's lock for one use; null when none is
// installed or the link layer has ended.
[[nodiscard]] std::shared_ptr<LinkQueryService> link_query_service(const SessionRuntime& runtime);

} // namespace kestrum
