/*
 * Keeps one task per linked server key and matches the set to the configuration. A pass loads the
 * entries, takes the table lock, then withdraws, updates and starts links in that order; the
 * service start and shutdown fill and empty the same table under the same lock. A pass leaves the
 * table alone unless its `active` flag is set. A link's task is ended in two stages: its stop
 * value first, cancellation only once a deadline has passed.
 */
#include "links/link_supervisor.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "core/saturating_duration.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace kestrum::race_operators;

class SteadyClock final : public LinkSupervisorClock {
public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

using LoadResult = std::expected<std::vector<LinkedServerEntry>, LinkedServerStoreError>;

asio::awaitable<std::optional<std::vector<LinkedServerEntry>>>
load_enabled_entries(const LinkSupervisorState& state) {
  // The job is moved into the pool, so it has to be a copy: the state's own function serves later
  // passes too.
  auto load = state.load;
  std::optional<LoadResult> loaded;
  try {
    loaded.emplace(co_await state.pool->run(std::move(load)));
  } catch (const std::exception&) {
    // The blocking job itself failed; handled like a failed load.
  }
  // Two failures meet here: an empty optional when the job threw, an error value when the load
  // reported one. Nullopt must stay distinct from an empty list, which is a valid load and makes
  // the pass withdraw every running link.
  if (!loaded || !loaded->has_value()) {
    DiagnosticLine("KESTRUM_SERVER_LINKS_DEGRADED")
        .field("error_id", "linked-server-settings-unavailable")
        .emit();
    co_return std::nullopt;
  }
  co_return std::move(**loaded);
}

// Waits for the task's end until `deadline`; a task still running then is aborted, and
// the abort is awaited too.
asio::awaitable<void> await_link_task(LinkSupervisorClock& clock, RunningLink& link,
                                      LinkSupervisorClock::time_point deadline) {
  // Index 1 means the deadline came first. The task is then joined again after the cancel, because
  // returning at once would let the caller drop the publishers while the task still runs.
  auto ended = co_await (link.task.join() || clock.sleep_until(deadline));
  if (ended.index() == 1) {
    link.task.cancel();
    (void)co_await link.task.join();
  }
  // How the task ended (normally, aborted, or by a failure already logged) does not
  // change what follows.
}

// Asks the task to stop and waits for its end; a task that does not end within the
// grace period is aborted, and the abort is awaited too.
asio::awaitable<void> stop_link_task(LinkSupervisorClock& clock, RunningLink& link) {
  link.stop->set(true);
  co_await await_link_task(clock, link, clock.now() + link_stop_grace);
}

// Waits until the registry holds nothing of a withdrawn server and removes it there.
asio::awaitable<void> await_registry_release(const LinkSupervisorState& state,
                                             const std::string& key, const std::string& host) {
  auto& clock = *state.clock;
  const auto deadline = saturating_deadline(
      clock.now(),
      saturating_millis(state.timing->withdraw_wait_ms.load(std::memory_order_relaxed)));
  for (;;) {
    // Probing comes before the time check, so a wait of 0 still gets one probe. ReachedViaLink
    // ends the wait just as Absent does. With a wait of 250 ms, probes fall at about 0, 100, 200
    // and 300 ms, and the timeout is reported after the last one if the server is still Linked.
    const LinkedServerPresence presence = state.registry->release_withdrawn(key);
    if (presence != LinkedServerPresence::Linked) {
      co_return;
    }
    const auto now = clock.now();
    if (now >= deadline) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED")
          .field("error_id", "linked-server-withdraw-timeout")
          .field("host", host)
          .emit();
      co_return;
    }
    co_await clock.sleep_until(now + link_withdraw_probe_interval);
  }
}

asio::awaitable<void> withdraw_link(const LinkSupervisorState& state, const std::string& key,
                                    RunningLink& link) {
  // Copied out now because the settings are dropped before the registry wait, whose timeout
  // message still needs the host. The order below matters: the task has to end before its
  // publishers go, and stopping it needs `link.stop`.
  const std::string host = link.settings->get().host;
  std::string withdrawn_host = host;
  co_await state.registry->withdraw_server(std::move(withdrawn_host));
  co_await stop_link_task(*state.clock, link);
  // Dropping the publishers closes the task's reading ends.
  link.settings.reset();
  link.stop.reset();
  co_await await_registry_release(state, key, host);
}

} // namespace

LinkedServerLoad linked_server_load(std::shared_ptr<const LinkedServerRepository> repository) {
  return
      [repository = std::move(
           repository)]() -> std::expected<std::vector<LinkedServerEntry>, LinkedServerStoreError> {
        auto configuration = repository->load_configuration();
        if (!configuration) {
          return std::unexpected(std::move(configuration.error()));
        }
        return std::move(configuration->enabled);
      };
}

std::shared_ptr<LinkSupervisorClock> steady_link_supervisor_clock() {
  return std::make_shared<SteadyClock>();
}

LinkSettingsApplier make_link_settings_applier(std::shared_ptr<LinkSupervisorState> state) {
  // Each call hands the pass its own reference to the state, so a running pass can outlive the
  // applier that began it.
  return [state = std::move(state)] { return run_link_supervisor_pass(state); };
}

bool publish_if_changed(WatchValue<LinkedServerEntry>& publisher, const LinkedServerEntry& entry) {
  return publisher.set_if_changed(entry);
}

RunningLink start_outbound_link_task(const LinkSupervisorState& state,
                                     const LinkedServerEntry& entry,
                                     const asio::any_io_executor& executor) {
  auto settings = std::make_unique<WatchValue<LinkedServerEntry>>(entry);
  auto stop = std::make_unique<WatchValue<bool>>(false);
  OutboundLinkTaskInputs inputs{settings->subscribe(executor), stop->subscribe(executor),
                                state.local_name, state.local_port, state.timing};
  auto task = spawn_task(executor, "outbound-link", state.run_link(std::move(inputs)));
  return RunningLink{std::move(settings), std::move(stop), std::move(task)};
}

asio::awaitable<void> fill_running_links(std::shared_ptr<LinkSupervisorState> state,
                                         std::vector<LinkedServerEntry> entries) {
  std::map<std::string, LinkedServerEntry> wanted;
  for (auto& entry : entries) {
    std::string key = entry.key;
    wanted.insert_or_assign(std::move(key), std::move(entry));
  }
  auto permit = co_await state->table_lock.acquire();
  if (!permit) {
    co_return;
  }
  auto& table = state->table;
  table.active = true;
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& [key, entry] : wanted) {
    // A key that already has a task keeps it, and its settings are not refreshed here.
    if (!table.links.contains(key)) {
      table.links.emplace(key, start_outbound_link_task(*state, entry, executor));
    }
  }
}

asio::awaitable<void> stop_running_links(std::shared_ptr<LinkSupervisorState> state,
                                         std::chrono::nanoseconds limit) {
  auto permit = co_await state->table_lock.acquire();
  if (!permit) {
    co_return;
  }
  auto& table = state->table;
  table.active = false;
  auto links = std::move(table.links);
  table.links.clear();
  // Released before the waits: a pass queued on the lock can then get in, find the table inactive
  // and end, rather than wait for the slowest task.
  permit.reset();
  for (auto& [key, link] : links) {
    link.stop->set(true);
  }
  // One deadline for all: a slow task leaves the later ones only what remains of it.
  const auto deadline =
      state->clock->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  for (auto& [key, link] : links) {
    co_await await_link_task(*state->clock, link, deadline);
  }
}

asio::awaitable<void> run_link_supervisor_pass(std::shared_ptr<LinkSupervisorState> state) {
  auto entries = co_await load_enabled_entries(*state);
  if (!entries) {
    co_return;
  }
  // Later rows win over earlier ones with the same key.
  std::map<std::string, LinkedServerEntry> desired;
  for (auto& entry : *entries) {
    std::string key = entry.key;
    desired.insert_or_assign(std::move(key), std::move(entry));
  }

  auto permit = co_await state->table_lock.acquire();
  if (!permit) {
    co_return; // the state is being torn down
  }
  auto& table = state->table;
  // Checked under the lock, as a shutdown may have cleared the flag while this pass was loading or
  // queued.
  if (!table.active) {
    co_return;
  }

  // Keys are gathered first because extracting a node inside the range loop would invalidate its
  // iterator.
  std::vector<std::string> withdrawn;
  for (const auto& [key, link] : table.links) {
    if (!desired.contains(key)) {
      withdrawn.push_back(key);
    }
  }
  for (const auto& key : withdrawn) {
    // The link leaves the table before its withdrawal first waits. Withdrawals run one after
    // another, so a slow one holds back the updates and starts below.
    auto node = table.links.extract(key);
    if (node.empty()) {
      continue;
    }
    RunningLink link = std::move(node.mapped());
    co_await withdraw_link(*state, key, link);
  }

  // With a and b running and b and c configured, a is gone by now, b is offered its loaded entry
  // and erased from `desired`, and c is left over for the start loop.
  for (auto& [key, link] : table.links) {
    auto wanted = desired.find(key);
    if (wanted != desired.end()) {
      (void)publish_if_changed(*link.settings, wanted->second);
      desired.erase(wanted);
    }
  }

  const auto executor = co_await asio::this_coro::executor;
  for (const auto& [key, entry] : desired) {
    table.links.emplace(key, start_outbound_link_task(*state, entry, executor));
  }
}

} // namespace kestrum
