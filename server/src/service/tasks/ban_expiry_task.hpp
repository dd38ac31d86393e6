#pragma once

// The minute task of bans and link statistics. Each tick:
//   1. the bans whose expiry (above 0) lies before now are removed through the login
//      authority's account-store jobs and each is told to the operators
//      (expire_bans_at_login: SBAN subscribers for a ban the server set, MBAN for the
//      others; "OPENNAP_BAN_EXPIRY_DEGRADED persistence" when the removal fails);
//   2. the linked servers get this server's figures as link message 214: an empty first
//      text and "<users> <files> <bytes> <capacity> <flag>", code 2. Users are distinct
//      user names, files and bytes the share catalogue's (0 without one), capacity the
//      live session limit clamped to 2^31 - 1, flag 1 while this server's share
//      storage is out of service (linked servers then send no redirected clients here)
//      and 0 otherwise. A figure that cannot be read ends the tick quietly;
//      without a link runtime nothing is sent; a refused broadcast writes
//      "KESTRUM_LINK_STATS_DEGRADED error=<name>".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "links/runtime/link_operations.hpp"
#include "service/tasks/task_timer.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

class BlockingPool;
class LinkRuntime;
struct SessionRuntime;
struct ShareCatalogue;

// Hands the statistics payload to the linked servers (message 214, empty first text,
// code 2) and answers the broadcast's result; none when there is no link runtime.
using LinkStatsSender =
    std::function<boost::asio::awaitable<std::optional<LinkRelayResult>>(std::string payload)>;

// The sender over the link runtime, held weakly.
[[nodiscard]] LinkStatsSender link_stats_sender(std::weak_ptr<LinkRuntime> links);

struct BanExpiryTaskInputs {
  std::shared_ptr<const SessionRuntime> runtime;
  std::shared_ptr<ShareCatalogue> catalogue; // null: 0 files and bytes
  BlockingPool* pool = nullptr;
  LinkStatsSender send_link_stats; // empty: no link runtime
  // The flag the links report for this server, read at each tick; empty: 0.
  std::function<bool()> local_state_flag;
  UnixClock clock = system_unix_clock();
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
};

// The links' flag of this server over the share storage's health watch: true while the
// storage is out of service; false without a watch.
[[nodiscard]] std::function<bool()>
share_storage_failed_flag(std::shared_ptr<const WatchValue<ShareStorageState>> health);

// The statistics payload of link message 214.
[[nodiscard]] std::string link_stats_payload(std::uint64_t users, std::uint64_t files,
                                             std::uint64_t bytes, std::uint64_t capacity,
                                             bool flag);

// One tick, as above.
[[nodiscard]] boost::asio::awaitable<void>
expire_bans_and_send_link_stats(BanExpiryTaskInputs inputs);

// The task: a tick at once and then every period (missed ticks caught up), until `stop`
// turns true or goes.
[[nodiscard]] boost::asio::awaitable<void>
run_ban_expiry_and_link_stats(BanExpiryTaskInputs inputs, WatchSubscription<bool> stop);

} // namespace kestrum
