#pragma once

// Background work of the session runtime: the session tasks that the login path and the
// session events start and do not wait for, and calls into the channel registry made
// with a holder of its handles for the time of the call.
//
// A session task receives a clone of the whole runtime (every handle shared, see
// session_runtime.hpp) and the session it works for; it runs on its own strand of the
// given executor, and an exception escaping it is logged once as KESTRUM_TASK_FAILED
// (task_handle.hpp). Thread-safe.

#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_handle.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// What one session task does, given its runtime clone and its session.
using SessionTaskBody =
    std::function<boost::asio::awaitable<void>(SessionRuntime runtime, SessionHandle session)>;

// Starts `body` as a background task of `session` with a clone of `runtime`; `name`
// names it in a failure line. The handle may be dropped: the task runs on.
[[nodiscard]] TaskHandle<void> spawn_session_task(boost::asio::any_io_executor executor,
                                                  const SessionRuntime& runtime,
                                                  SessionHandle session, std::string_view name,
                                                  SessionTaskBody body);

// Runs one channel-membership operation of the channel registry, holding the registry
// for the time of the call (a clone of the runtime's handle), and answers its result.
// `operation` receives the registry; the registry must be present.
template <class Operation>
decltype(auto) channel_membership_call(const SessionRuntime& runtime, Operation&& operation) {
  const std::shared_ptr<ChannelRegistry> registry = runtime.channel_registry;
  return std::forward<Operation>(operation)(*registry);
}

} // namespace kestrum
