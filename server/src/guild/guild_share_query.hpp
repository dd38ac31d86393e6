#pragma once

// Browses and searches that a guild peer asks of this server's shares.
//
// GuildRunningRequests: the requests of one peer session that are being answered here,
// each under its request id with its cancellation cell, at most kMaxRunningGuildRequests
// at once.
// The table holds the only WatchValue of a request's cell; the request's task waits on a
// subscription to it, so setting the cell or dropping it (a cancel, or the table's end)
// both end the task's wait (wait_for_request_cancel). One std::mutex, held for one
// lookup, insertion or removal.
//
// The provider is the port of guild_share_provider.hpp.
//
// run_guild_share_query answers one registered request:
//   - the provider's deadline lies the margin before the task's own (the request timing,
//     60 s and 5 s by default); the requester is named by its visible name, else its
//     nick as announced, with its qualified name, its peer's name and its level;
//   - no provider: the end carries code 3; a provider's failure: its code; otherwise at
//     most `max_count` entries, each as a result message under the results limit (an
//     entry refused there is dropped and not counted), until the stream ends or the
//     deadline passes; a browse then waits (also bounded by the deadline) for its
//     completion, whose name and count the end carries (else the target and 0);
//   - a cancel ends the task at its next wait without another message;
//   - at the end the id leaves the table, and only when it was still there the end
//     message is sent (9042 or 9052); a refused end closes the peer as overflowed.
// The task watches no shutdown signal: every wait ends with its work, its cancel or,
// for entries and the completion, the deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "guild/guild_clock.hpp"
#include "guild/guild_peer_link.hpp"
#include "guild/guild_share_provider.hpp"
#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

class GuildService;

// The most requests of one peer session answered at once.
inline constexpr std::size_t kMaxRunningGuildRequests = 16;

using GuildRequestCancel = WatchValue<bool>;

class GuildRunningRequests {
public:
  enum class Refusal : std::uint8_t { Duplicate, Full };
  // The request's cancellation, subscribed on `executor`; Duplicate when the id runs
  // already, Full with kMaxRunningGuildRequests running.
  [[nodiscard]] std::expected<WatchSubscription<bool>, Refusal>
  register_running(std::uint32_t request_id, boost::asio::any_io_executor executor);
  // A peer's cancel: the cell is set and dropped; an unknown id does nothing.
  void cancel_running(std::uint32_t request_id);
  // The task's end: true when the id was still registered (then removed).
  [[nodiscard]] bool finish_running(std::uint32_t request_id);
  [[nodiscard]] bool is_running(std::uint32_t request_id) const;
  [[nodiscard]] std::size_t running() const;

private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::unique_ptr<GuildRequestCancel>> requests_;
};

// Completes once the request is cancelled: its cell reads true, or the table dropped it.
// A change that leaves the cell false does not end the wait.
[[nodiscard]] boost::asio::awaitable<void> wait_for_request_cancel(WatchSubscription<bool>& cancel);

using GuildShareRequest = std::variant<protocol::GuildBrowseRequest, protocol::GuildSearchRequest>;

// One request's task (spawned by the admission in the peer dispatch).
[[nodiscard]] boost::asio::awaitable<void>
run_guild_share_query(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                      GuildUser requester, GuildShareRequest request,
                      WatchSubscription<bool> cancel);

// The admission of a peer's 9040 or 9050 (its capability already checked): a running id
// answers 9007 code 6; an unannounced requester an end with code 13; a full table an end
// with code 4; else the request's task is spawned on `executor`.
void accept_peer_request(const std::shared_ptr<GuildService>& guild,
                         const std::shared_ptr<GuildPeerLink>& link, GuildShareRequest request,
                         const boost::asio::any_io_executor& executor);

} // namespace kestrum
