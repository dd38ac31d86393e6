#pragma once

// The minimum-share sweep: every 30 seconds the users at Leech or User level who have
// been online longer than the grace period ("minShareGraceSecs") are held against the
// two minimum-share rules of the stored settings. The disconnect rule
// ("minShareBanFiles", "minShareBanBytes", "minShareBanCombination") is tested first and
// closes the user's terminals; otherwise the leech rule ("minShareLeech...") lowers them
// to Leech. With both limits of a rule set, "and" needs both undershot and "or" either;
// with one set, that one decides; with none the rule never applies.
//
// Per offender, in the registry's order: the user is told on every terminal (404, text
// 22 for files, text 23 for bytes in whole MiB), then either the KILL subscribers get
// text 319 or 320 and every terminal is closed (the 404 is its final notice, written
// before the session ends), or every terminal is demoted and, when
// one changed level, the channels show the new level and the LEVEL subscribers get text
// 94. Skipped: a user whose shares are still settling on any terminal, a present friend
// account, and a user whose totals cannot be read. A failed account lookup counts as
// "not registered". Lines: "KESTRUM_MIN_SHARE_SWEEP removed=<n>" after a pass that acted,
// "KESTRUM_MIN_SHARE_DEGRADED leech-demotion" per terminal that could not be demoted.
//
// Shares settle: a terminal whose first share list is still being stored (the tracked
// set), or whose totals changed within the settle period while it sent share messages in
// the last 10 seconds, is left for a later pass. The sweep keeps the figures it saw per
// terminal in the runtime's minimum-share table and drops those older than the settle
// period plus the grace period.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "persistence/database/database.hpp"
#include "registry/session_handle.hpp"
#include "service/tasks/task_timer.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class BlockingPool;
struct SessionRuntime;

enum class MinShareRule : std::uint8_t { None, Disconnect, Leech };

struct MinShareVerdict {
  MinShareRule rule = MinShareRule::None;
  bool files_reason = false;  // the applying rule's file limit is set and undershot
  std::uint64_t required = 0; // that rule's file limit (files reason) or byte limit; 0 unset
};

// The decision for a user sharing `files` files of `bytes` bytes.
[[nodiscard]] MinShareVerdict min_share_verdict(const OpenNapRuntimeSettings& settings,
                                                std::uint64_t files, std::uint64_t bytes) noexcept;

struct MinimumShareTaskInputs {
  std::shared_ptr<const SessionRuntime> runtime;
  std::optional<Database> database; // none: the sweep does nothing
  BlockingPool* pool = nullptr;     // required: settings and totals are read there
  // A user's shared (files, bytes) by one of its terminals, none when unreadable; empty:
  // the runtime's share catalogue (catalogue_share_totals). Called on the pool.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(SessionHandle)> totals;
  UnixClock clock = system_unix_clock();
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
};

// One pass; answers how many users it acted on.
[[nodiscard]] boost::asio::awaitable<std::uint64_t>
sweep_minimum_share_once(MinimumShareTaskInputs inputs);

// The task: a pass at once and then every period (missed ticks caught up), until `stop`
// turns true or goes.
[[nodiscard]] boost::asio::awaitable<void> sweep_minimum_share(MinimumShareTaskInputs inputs,
                                                               WatchSubscription<bool> stop);

} // namespace kestrum
