#include "links/runtime/link_runtime_services.hpp"

#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/linked_server_repository.hpp"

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
  auto task = [](RegisteredMergeRunner run, std::shared_ptr<LinkCommandHandler> owner,
                 std::int32_t from, std::vector<RegisteredAccountRow> merged) -> asio::awaitable<void> {
    co_await run(std::move(owner), from, std::move(merged));
  };
  (void)spawn_task(runtime->executor(), "link-registered-merge",
                   task(std::move(merge), std::move(handler), server, std::move(rows)));
}

asio::awaitable<std::vector<LinkedServerListing>>
linked_server_presence(std::shared_ptr<ServerLinkRuntime> runtime) {
  std::vector<LinkedServerListing> items;
  const std::shared_ptr<LinkInboundSink> sink = runtime ? runtime->inbound() : nullptr;
  const std::shared_ptr<NetworkUserDirectory> directory =
      sink ? sink->handles().network_users : nullptr;
  if (!directory || !runtime->store()) {
    co_return items;
  }
  auto list = [store = runtime->store()] { return store->list_peers(); };
  std::vector<LinkedServerEntry> entries;
  if (BlockingPool* pool = runtime->pool()) {
    entries = co_await pool->run(std::move(list));
  } else {
    entries = list();
  }

  struct Row {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t server_id = 0;
    std::uint64_t generation = 0;
  };
  std::vector<Row> rows;
  runtime->with_publications([&](const ServerPublicationTable& table) {
    for (LinkedServerEntry& entry : entries) {
      // The link connections install a server's primary publication under its key.
      if (const auto known = table.stored_server_presence(entry.key, entry.host, entry.port)) {
        rows.push_back(Row{std::move(entry.host), entry.port, known->first, known->second});
      }
    }
  });

  items.reserve(rows.size());
  for (Row& row : rows) {
    LinkedServerListing item{std::move(row.host), 0, 0, row.port, false, false};
    if (const auto stats =
            directory->link_stats(row.server_id, static_cast<std::int64_t>(row.generation))) {
      item.users = stats->users;
      item.limit = stats->third;
      item.figures = true;
      item.excluded = stats->flag != 0;
    }
    items.push_back(std::move(item));
  }
  co_return items;
}

} // namespace kestrum
