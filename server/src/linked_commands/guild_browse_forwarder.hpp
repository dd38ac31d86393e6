#pragma once

// GuildBrowseForwarder: a local client's browse of a guild user goes to the guild peer
// that hosts the user (guild_query_relay.hpp); any other browse is offered to the link
// side's forwarder when there is one.
//
// The peer's entries reach the requester's terminal as 212 lines naming the user by the
// visible name the requester asked for, and the browse ends with one 213 ("name 0": a
// guild user's address is not known here): when the peer ends it, when the peer's
// session ends, or after kGuildBrowseDeadline, when the peer's request is also
// withdrawn. Lines the requester's encoding cannot hold are dropped; a terminal that
// has gone gets nothing. A browse the peer cannot be asked for ends at once with the
// 213. The forwarder keeps the browses it started by requester terminal until they end:
// a terminal's logout withdraws its own (no 213; the peers are told at once rather than
// at the deadline). Thread-safe; nothing here waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "linked_share_query/link_browse_forwarder.hpp"

namespace kestrum {

class GuildOpenBrowses;
class GuildService;
class SessionRegistry;

inline constexpr std::chrono::seconds kGuildBrowseDeadline{90};

using GuildBrowseSpawner = std::function<bool(
    std::string_view name, std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>)>;
// Waits the given time (a steady timer by default; tests stand in).
using GuildBrowseSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct GuildBrowseForwarderParts {
  std::shared_ptr<LinkBrowseForwarder> links; // null: no server links
  std::weak_ptr<GuildService> guild;
  std::shared_ptr<const SessionRegistry> registry;
  GuildBrowseSpawner spawn;
  GuildBrowseSleep sleep;
  std::size_t max_payload = 0;
  // The most entries a browse asks for (the remote browse maximum, else unlimited).
  std::function<std::uint32_t()> browse_limit;
};

// Where a browse of a guild user delivers: each entry (212) and the one end (213), as
// UTF-8 text; the deliverer encodes them for its recipient.
using GuildBrowseDelivery = std::function<void(std::uint16_t type, const std::string& text)>;

struct GuildUserBrowse {
  std::weak_ptr<GuildService> guild;
  std::string requester;
  std::string home_peer; // the peer that hosts the user
  std::string nick;      // as that peer announced it
  std::string shown;     // the name the entries and the end carry
  std::uint32_t limit = 0;
  GuildBrowseDelivery deliver;
  GuildBrowseSpawner spawn;
  GuildBrowseSleep sleep; // empty: a steady timer
  std::chrono::seconds deadline = kGuildBrowseDeadline;
};

// Asks the user's peer for the browse; the end ("shown 0") goes once: when the peer
// ends it, when the peer's session ends, or at the deadline, when the request is also
// withdrawn. False when the peer could not be asked (nothing was delivered).
[[nodiscard]] bool start_guild_user_browse(GuildService& guild, GuildUserBrowse browse);

class GuildBrowseForwarder final : public LinkBrowseForwarder {
public:
  explicit GuildBrowseForwarder(GuildBrowseForwarderParts parts);

  [[nodiscard]] BrowseForwarding forward_browse(const BrowseForwardRequest& request) override;
  // The terminal's open guild browses end and their peers are told; then the links' turn.
  void withdraw_terminal_browses(std::string_view requester, const SessionHandle& session) override;

private:
  GuildBrowseForwarderParts parts_;
  std::shared_ptr<GuildOpenBrowses> open_;
};

} // namespace kestrum
