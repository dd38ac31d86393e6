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
// 213. Thread-safe; nothing here waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "linked_share_query/link_browse_forwarder.hpp"

namespace kestrum {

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

class GuildBrowseForwarder final : public LinkBrowseForwarder {
public:
  explicit GuildBrowseForwarder(GuildBrowseForwarderParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] BrowseForwarding forward_browse(const BrowseForwardRequest& request) override;

private:
  GuildBrowseForwarderParts parts_;
};

} // namespace kestrum
