#pragma once

// The periodic announcement: once a minute the runtime settings' announcement (sender and
// body) goes as message 628 to every user, local or behind a server link, who has not
// switched announcements off (the ANNOUNCE user mode), within the announcement's limits
// (so many deliveries per user, a pause of so many days between two).
//
// One pass:
//   1. nothing while the announcement is off, its body empty, or there is no database;
//   2. the body's line breaks become CR LF (CR LF, a lone CR and a lone LF alike);
//   3. the candidates: every local recipient (SessionRegistry::announcement_recipients),
//      counted under its account (0x00 and the 16-byte id) or its nickname (0x01 and the
//      nickname), then every remote user without the ANNOUNCE bit whose nickname no
//      local session holds (case folded), counted under its nickname;
//   4. the bookkeeping (record_announcement_delivery, on the blocking pool) answers who
//      is due and counts them; a stale revision or a failure ends the pass;
//   5. each due user gets the message on every local terminal it had at the snapshot and
//      still has, else at its location (a link), in that terminal's or link's encoding,
//      the body cut at a character boundary to fit the frame. A terminal that cannot
//      hold the sender, or not even one character of the body, is skipped: its delivery
//      is counted all the same. Remote deliveries are awaited one after the other.
// Nothing here writes a line.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "persistence/database/database.hpp"
#include "service/tasks/task_timer.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class BlockingPool;
struct SessionRuntime;

struct AnnouncementTaskInputs {
  std::shared_ptr<const SessionRuntime> runtime; // registry, user directory, delivery
  std::optional<Database> database;              // none: nothing is sent
  LockedCell<AnnouncementSettings> settings{AnnouncementSettings{}};
  BlockingPool* pool = nullptr; // runs the bookkeeping; null: in the task (tests)
  UnixClock clock = system_unix_clock();
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
};

// One pass, as above.
[[nodiscard]] boost::asio::awaitable<void> deliver_announcement_once(AnnouncementTaskInputs inputs);

// The task: a pass at once and then every period (missed ticks caught up), until `stop`
// turns true or goes.
[[nodiscard]] boost::asio::awaitable<void> run_announcement_delivery(AnnouncementTaskInputs inputs,
                                                                     WatchSubscription<bool> stop);

} // namespace kestrum
