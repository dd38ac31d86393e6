#include "links/runtime/link_runtime_services.hpp"

#include <utility>

#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

void start_registered_merge(const std::shared_ptr<ServerLinkRuntime>& runtime, std::int32_t server,
                            std::vector<RegisteredAccountRow> rows) {
  std::shared_ptr<LinkCommandHandler> handler = runtime ? runtime->command_handler() : nullptr;
  RegisteredMergeRunner merge = runtime ? runtime->registered_merge_runner() : nullptr;
  if (!handler || !merge) {
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
        .field("error_id", "registered-merge-unavailable")
        .field("count", rows.size())
        .emit();
    return;
  }
  // The merge work travels in the task's own frame, so work with captures outlives the
  // coroutine it starts.
  auto task = [](RegisteredMergeRunner run, std::shared_ptr<ServerLinkRuntime> links,
                 std::shared_ptr<LinkCommandHandler> owner, std::int32_t from,
                 std::vector<RegisteredAccountRow> merged) -> asio::awaitable<void> {
    co_await run(std::move(links), std::move(owner), from, std::move(merged));
  };
  (void)spawn_task(runtime->executor(), "link-registered-merge",
                   task(std::move(merge), runtime, std::move(handler), server, std::move(rows)));
}

} // namespace kestrum
