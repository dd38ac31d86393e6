#include "runtime/session_runtime_tasks.hpp"

namespace kestrum {

namespace {

boost::asio::awaitable<void> run_session_task(SessionRuntime runtime, SessionHandle session,
                                              SessionTaskBody body) {
  co_await body(std::move(runtime), session);
}

} // namespace

TaskHandle<void> spawn_session_task(boost::asio::any_io_executor executor,
                                    const SessionRuntime& runtime, SessionHandle session,
                                    std::string_view name, SessionTaskBody body) {
  SessionRuntime clone = runtime;
  return spawn_task<void>(std::move(executor), name,
                          run_session_task(std::move(clone), session, std::move(body)));
}

} // namespace kestrum
