#pragma once

// Force-enter confinement: while force-enter and confinement are both on, every second
// each live session whose level a rule names (Leech to Elite; the console never) and
// that is not a member of the rule's channel is entered into it (auto_join_channel, as
// a confinement join, which also tells the linked servers and logs its own refusals).
// A channel that does not exist is left alone (never created here); a session whose
// shares are still being registered (the tracked-session set) is not entered; a session
// that is still not a member after the attempt is left alone for the back-off time.
//
// The back-off table outlives the passes; each pass first drops the entries whose time
// is up and those of sessions that are gone. Entries are attempted one at a time, each
// awaited. Nothing here writes a line.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "registry/session_handle.hpp"
#include "service/tasks/task_timer.hpp"

namespace kestrum {

struct SessionRuntime;

// Per session, until when it is not entered again.
struct ForceEnterBackoff {
  std::mutex mutex;
  std::unordered_map<SessionHandle, std::chrono::steady_clock::time_point, SessionHandleHash> until;
};

struct ConfinementTaskInputs {
  std::shared_ptr<const SessionRuntime> runtime; // settings, registry, channels
  std::shared_ptr<ForceEnterBackoff> backoff = std::make_shared<ForceEnterBackoff>();
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
  std::chrono::steady_clock::duration backoff_time = std::chrono::seconds(30);
};

// One pass, as above.
[[nodiscard]] boost::asio::awaitable<void>
confine_force_enter_sessions(ConfinementTaskInputs inputs);

// The task: a pass at once and then every period (a late tick delays the next), until
// `stop` turns true or goes.
[[nodiscard]] boost::asio::awaitable<void>
run_force_enter_confinement(ConfinementTaskInputs inputs, WatchSubscription<bool> stop);

} // namespace kestrum
