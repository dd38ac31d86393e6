// Ops 2 and 3 of ServerLinkRuntime: linking a stored server on demand, and removing one.
// The stored rows are read and written on the blocking pool when the runtime has one.

#include <utility>

#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "links/frames/server_figures.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(BlockingPool* pool, Fn fn) {
  if (pool == nullptr) {
    co_return fn();
  }
  co_return co_await pool->run(std::move(fn));
}

// Until the link transport supplies the dial, an on-demand task ends at once and gives
// its reservation back, so the name can be linked again.
asio::awaitable<void> end_without_link(std::shared_ptr<ServerLinkRuntime> runtime,
                                       OnDemandLinkStart start) {
  runtime->registry().lock()->cancel_reservation(start.host, start.generation);
  co_return;
}

} // namespace

asio::awaitable<LinkRequestOutcome> ServerLinkRuntime::connect_linked_server(std::string target) {
  const LinkHostPort parsed = parse_link_host_port(target);
  if (!parsed.valid || !store_) {
    co_return LinkRequestOutcome::Unavailable;
  }
  const std::string address = parsed.host + ":" + std::to_string(parsed.port);
  // Each closure is named before it goes into a coroutine call inside co_await.
  auto find = [store = store_, address] { return store->find_by_address(address); };
  auto found = co_await run_blocking(pool_, std::move(find));
  if (!found) {
    co_return LinkRequestOutcome::Unavailable;
  }
  if (!*found) {
    co_return LinkRequestOutcome::NoSuchServer;
  }
  std::shared_ptr<ServerLinkRuntime> runtime = self();
  if (!runtime || !endpoint_ || !passwords_ || !executor_) {
    co_return LinkRequestOutcome::Unavailable;
  }
  auto open_password = [passwords = passwords_, host = parsed.host, port = parsed.port] {
    return passwords->password(host, port);
  };
  std::optional<SecretBytes> password = co_await run_blocking(pool_, std::move(open_password));
  if (!password) {
    co_return LinkRequestOutcome::Unavailable;
  }

  const std::uint64_t generation = next_generation();
  {
    auto guard = registry_->lock();
    if (guard->topology().is_behind_some_link(parsed.host)) {
      co_return LinkRequestOutcome::AlreadyLinked;
    }
    guard->topology().add_neighbour(parsed.host);
    if (!guard->reserve_outbound(parsed.host, generation)) {
      co_return LinkRequestOutcome::AlreadyLinked;
    }
  }

  OnDemandLinkRunner runner;
  {
    const std::lock_guard lock(seams_mutex_);
    runner = on_demand_;
  }
  OnDemandLinkStart start{parsed.host,          parsed.port, std::move(**found),
                          std::move(*password), generation,  connect_limit_ms_.load(),
                          *endpoint_};
  // The runner travels in the task's own frame, so a runner with captures outlives its
  // coroutine.
  auto task = [](OnDemandLinkRunner run, std::shared_ptr<ServerLinkRuntime> owner,
                 OnDemandLinkStart dial) -> asio::awaitable<void> {
    if (run) {
      co_await run(std::move(owner), std::move(dial));
    } else {
      co_await end_without_link(std::move(owner), std::move(dial));
    }
  };
  (void)spawn_task(executor_, "link-on-demand",
                   task(std::move(runner), std::move(runtime), std::move(start)));
  co_return LinkRequestOutcome::Requested;
}

asio::awaitable<LinkRemoveOutcome> ServerLinkRuntime::remove_linked_server(std::string target) {
  if (!store_) {
    co_return LinkRemoveOutcome::Refused;
  }
  auto find = [store = store_, target] { return store->find_by_address(target); };
  auto found = co_await run_blocking(pool_, std::move(find));
  if (!found) {
    co_return LinkRemoveOutcome::Refused;
  }
  if (!*found) {
    co_return LinkRemoveOutcome::NoSuchServer;
  }
  const LinkedServerTarget server = std::move(**found);
  {
    auto guard = registry_->lock();
    LinkTopology& topology = guard->topology();
    if (topology.is_behind_some_link(server.host)) {
      topology.remove_server(server.host);
      topology.forget_server_id(server.host);
      topology.remove_link_routes(server.host);
    }
  }
  auto remove = [store = store_, host = server.host, port = server.port] {
    return store->delete_server(host, port);
  };
  auto deleted = co_await run_blocking(pool_, std::move(remove));
  if (!deleted) {
    co_return deleted.error().kind == LinkedServerStoreError::Kind::NotFound
                  ? LinkRemoveOutcome::NoSuchServer
                  : LinkRemoveOutcome::Refused;
  }
  co_return LinkRemoveOutcome::Removed;
}

} // namespace kestrum
