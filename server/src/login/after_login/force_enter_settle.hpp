#pragma once

// Force-enter settle: after a login, the forced channel joins wait until the user's first
// share list has settled, so the share figures are in place when the joins are made.
//
// start_force_enter_settle, called by login activation once the session is committed,
// does nothing unless force-enter is on with at least one rule and the user is not the
// Console. Otherwise it puts the session into the registering set (searches get text 273,
// its joins and keyword autojoins wait in its deferred list), opens its settle deadline
// (login time + the settle time; every share addition pushes it), pauses its share
// spool's auto-flush, and answers the task body that login completion starts. Dropping
// the body unrun undoes all of it.
//
// The settle waits on that deadline, measured from the last share message handled, and
// asks no barrier of the session's outgoing queue: the driver could answer one only for
// the frames queued to it and the input it had read, not for share messages still being
// handled.
//
// run_force_enter_settle, the task, loops over the settle deadline:
//   - no deadline any more (tracking ended): the deferred joins are dropped, the share is
//     marked settled, and the task ends without a join;
//   - the deadline passed: "KESTRUM_FORCE_ENTER_DEGRADED share-settle-timeout", the share
//     count is committed (the spool's auto-flush resumes), and the joins follow;
//   - the deadline lies more than the settle time ahead (a mark in the future): sleep
//     until the mark, then look again while the session is active;
//   - otherwise it waits for a share change (look again), the session's end (the joins
//     follow) or the deadline; at the deadline a moved deadline looks again, and an
//     unmoved one commits the count and waits, for at most one more settle time, until
//     the spool has written it: "share-settle-timeout" when that bound passes,
//     "KESTRUM_FORCE_ENTER_DEGRADED share-count-commit-failed error_id=<id>" when the
//     spool reports a failed write.
// Then it takes the deferred joins (which ends the registering window and the deadline);
// a session no longer active stops there. The forced channels follow: each rule in
// order whose levels hold the user's level (read from a fresh snapshot before each; a
// gone session or the Console ends the walk), then the deferred joins in the order
// asked, each awaited before the next. Finally the share is marked settled.
//
// The wait is the settle deadline and the spool's written count, never a mark put on the
// session's outgoing queue and answered when its writer reaches it: the share messages
// the settle waits for come in on the session's input and go to the spool, so the
// outgoing queue, which the settle does not own and a slow client holds up, says
// nothing about them. The settle time bounds the wait instead.
//
// The task's clock, waits, session reads and joins go through ForceEnterSettleSeams, so
// the algorithm runs under a test's clock; make_force_enter_settle_seams gives the
// server's. Joins are the server-initiated join (channels/auto_join_channel.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/join_origin.hpp"
#include "core/user_level.hpp"
#include "documents/force_enter_settings.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_runtime_tasks.hpp"

namespace kestrum {

struct SessionRuntime;
class ShareSpool;
class ShareSessionHandle;

enum class ShareActivityWait : std::uint8_t {
  Changed,  // the session's settle deadline moved
  Ended,    // the session has no registry entry any more
  Deadline, // the deadline came first
};

struct ShareCommitWait {
  enum class Kind : std::uint8_t { Committed, TimedOut, Failed } kind = Kind::Committed;
  std::string error_id; // Failed: the spool's error id
};

struct ForceEnterMember {
  std::string nick;
  UserLevel level = UserLevel::User;
};

class ForceEnterSettleSeams {
public:
  using Clock = std::chrono::steady_clock;

  virtual ~ForceEnterSettleSeams() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // The session's settle deadline (its last share activity + the settle time); none once
  // its tracking ended.
  [[nodiscard]] virtual std::optional<Clock::time_point> settle_deadline() const = 0;
  // Takes the session's deferred joins, ending its deadline and its registering window.
  [[nodiscard]] virtual std::vector<std::string> take_deferred_joins() = 0;
  [[nodiscard]] virtual bool session_active() const = 0;
  [[nodiscard]] virtual std::optional<ForceEnterMember> snapshot() const = 0;
  // Whether the session has a share whose count can be committed.
  [[nodiscard]] virtual bool has_commit_handle() const = 0;
  [[nodiscard]] virtual bool share_settled() const = 0;
  virtual void commit_share_count() = 0;
  virtual void mark_share_settled() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(Clock::time_point when) = 0;
  // Waits until the deadline differs from `seen`, the session ends, or `deadline` comes.
  [[nodiscard]] virtual boost::asio::awaitable<ShareActivityWait>
  wait_share_activity(Clock::time_point seen, Clock::time_point deadline) = 0;
  // Waits, at the latest until `bound`, until the committed count has been written.
  [[nodiscard]] virtual boost::asio::awaitable<ShareCommitWait>
  wait_share_commit(Clock::time_point bound) = 0;
  // A join on the user's behalf: a forced channel (ForceEnter) or a join it asked for
  // while its shares were registering (Client).
  [[nodiscard]] virtual boost::asio::awaitable<void> join(std::string nick, std::string channel,
                                                          JoinOrigin origin) = 0;
};

// The task body. `settings` are the force-enter settings read when the task starts.
[[nodiscard]] boost::asio::awaitable<void> run_force_enter_settle(ForceEnterSettings settings,
                                                                  ForceEnterSettleSeams& seams);

// The server's seams for `session`: the runtime's settle deadline map, deferred joins
// and registering set, the session-active flag (null: active while registered), the
// session's spool (null: no commit handle) and auto_join_channel.
[[nodiscard]] std::unique_ptr<ForceEnterSettleSeams>
make_force_enter_settle_seams(SessionRuntime runtime, SessionHandle session,
                              std::shared_ptr<std::atomic<bool>> active,
                              std::shared_ptr<ShareSpool> spool);

// See the header comment; none when force-enter does not apply to this login. `share` is
// the session's share (null: none); its spool is asked for only when the settle runs.
[[nodiscard]] std::optional<SessionTaskBody>
start_force_enter_settle(const SessionRuntime& runtime, SessionHandle session, UserLevel level,
                         std::shared_ptr<std::atomic<bool>> active,
                         const ShareSessionHandle* share);

} // namespace kestrum
