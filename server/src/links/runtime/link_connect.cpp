// Ops 2 and 3 of ServerLinkRuntime: linking a stored server on demand, and removing one.
// The stored rows are read and written on the blocking pool when the runtime has one.

#include <algorithm>
#include <string_view>
#include <utility>

#include "async/blocking_pool.hpp"
#include "async/pool_or_inline.hpp"
#include "async/task_handle.hpp"
#include "encoding/ascii_case.hpp"
#include "links/frames/server_figures.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<LinkRequestOutcome> ServerLinkRuntime::connect_linked_server(std::string target) {
  const LinkHostPort parsed = parse_link_host_port(target);
  if (!parsed.valid || !store_) {
    co_return LinkRequestOutcome::Unavailable;
  }
  const std::string address = parsed.host + ":" + std::to_string(parsed.port);
  // Each closure is named before it goes into a coroutine call inside co_await.
  auto find = [store = store_, address] { return store->find_by_address(address); };
  auto found = co_await run_on_pool_or_inline(pool_, std::move(find));
  if (!found) {
    co_return LinkRequestOutcome::Unavailable;
  }
  if (!*found) {
    co_return LinkRequestOutcome::NoSuchServer;
  }
  std::shared_ptr<ServerLinkRuntime> runtime = self();
  OnDemandLinkRunner runner;
  {
    const std::lock_guard lock(seams_mutex_);
    runner = on_demand_;
  }
  // Without the link transport's dial nothing could take the reservation up.
  if (!runtime || !runner || !endpoint_ || !passwords_ || !executor_) {
    co_return LinkRequestOutcome::Unavailable;
  }
  auto open_password = [passwords = passwords_, host = parsed.host, port = parsed.port] {
    return passwords->password(host, port);
  };
  std::optional<SecretBytes> password =
      co_await run_on_pool_or_inline(pool_, std::move(open_password));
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

  OnDemandLinkStart start{parsed.host,          parsed.port, std::move(**found),
                          std::move(*password), generation,  connect_limit_ms_.load(),
                          *endpoint_};
  // The runner travels in the task's own frame, so a runner with captures outlives its
  // coroutine.
  auto task = [](OnDemandLinkRunner run, std::shared_ptr<ServerLinkRuntime> owner,
                 OnDemandLinkStart dial) -> asio::awaitable<void> {
    co_await run(std::move(owner), std::move(dial));
  };
  (void)spawn_task(executor_, "link-on-demand",
                   task(std::move(runner), std::move(runtime), std::move(start)));
  co_return LinkRequestOutcome::Requested;
}

namespace {

// Whether the registry still links, or is linking, the server of that key: a dial's
// reservation or a session that is not closed.
bool linked_or_linking(LinkRegistry& registry, std::string_view key) {
  if (registry.reservation(key) != nullptr) {
    return true;
  }
  const LinkSession* session = registry.session(key);
  return session != nullptr && session->state != LinkSessionState::Closed;
}

} // namespace

asio::awaitable<LinkRemoveOutcome> ServerLinkRuntime::remove_linked_server(std::string target) {
  // Removed, NoSuchServer (no store, no row, or the look-up failed), Refused (still on
  // the network or still a link target), RefusedOther (the row stayed; the name is
  // remembered again).
  if (!store_) {
    co_return LinkRemoveOutcome::NoSuchServer;
  }
  auto find = [store = store_, target] { return store->find_by_address(target); };
  auto found = co_await run_on_pool_or_inline(pool_, std::move(find));
  if (!found || !*found) {
    co_return LinkRemoveOutcome::NoSuchServer;
  }
  const LinkedServerTarget server = std::move(**found);
  const std::string lowered = encoding::ascii_lowercase(server.host);
  const bool published = with_publications([&](ServerPublicationTable& table) {
    return std::ranges::any_of(table.publications(), [&](const ServerPublication& publication) {
      return publication.port == server.port &&
             encoding::ascii_lowercase(publication.host) == lowered;
    });
  });
  if (published) {
    co_return LinkRemoveOutcome::Refused;
  }
  {
    auto guard = registry_->lock();
    if (linked_or_linking(*guard, server.host)) {
      co_return LinkRemoveOutcome::Refused;
    }
    // Forgotten before the row goes: meanwhile others may see the server gone while its
    // row still exists, never the other way round.
    guard->topology().forget_server(server.host);
  }
  auto remove = [store = store_, host = server.host, port = server.port] {
    return store->delete_server(host, port);
  };
  auto deleted = co_await run_on_pool_or_inline(pool_, std::move(remove));
  if (deleted) {
    co_return LinkRemoveOutcome::Removed;
  }
  {
    auto guard = registry_->lock();
    if (!linked_or_linking(*guard, server.host)) {
      guard->topology().add_neighbour(server.host);
    }
  }
  co_return LinkRemoveOutcome::RefusedOther;
}

} // namespace kestrum
