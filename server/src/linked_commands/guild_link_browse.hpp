#pragma once

// A guild peer's user browsing a user behind one of this server's links: the browse goes
// to the target's link as 211 ("requester target", the requester named by its qualified
// name, the name the links know it by) under a browse relay registration
// (delivery/egress/linked_reply_plumbing.hpp), and the link's answers become the stream the
// guild hands back to the peer: each 212 that reads as a guild browse entry, until the
// link's 213, the provider's deadline or the stream's end. The 213 ("name number") gives
// the completion: its name, and its number when that is an unsigned decimal within 32
// bits (a leading plus sign allowed; anything else counts 0). Dropping the stream closes
// the registration.
//
// Outcome codes instead of a stream: 1 when the target is not behind a link, there are
// no links, or the request cannot be routed to the target's link (the registration is
// closed again at once); 4 when a browse of the same requester and target is open
// already; 7 when the request cannot be built (no qualified name, or a frame too large).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "guild/guild_share_provider.hpp"

namespace kestrum {

class LinkSearchDesk;

// The registration's queue holds this many of the link's answers.
inline constexpr std::size_t kGuildLinkBrowseCapacity = 64;

[[nodiscard]] std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>
browse_linked_user_for_guild(const std::shared_ptr<LinkSearchDesk>& desk, const GuildShareAsk& ask,
                             const std::string& target, const boost::asio::any_io_executor& executor);

// What a link's 213 payload reports.
[[nodiscard]] GuildBrowseCompletion read_link_browse_end(std::string_view payload);

} // namespace kestrum
