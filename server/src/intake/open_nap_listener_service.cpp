#include "intake/open_nap_listener_service.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_semaphore.hpp"
#include "async/race.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/accept_loop.hpp"

namespace kestrum {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct OpenNapListenerService::State {
  State(asio::any_io_executor io, std::optional<ListenerTaskContext> task_context,
        std::chrono::milliseconds timeout)
      : executor(std::move(io)), context(std::move(task_context)), stop_timeout(timeout),
        lock(AsyncSemaphore::create(1).value()) {}

  asio::any_io_executor executor;
  std::optional<ListenerTaskContext> context;
  std::chrono::milliseconds stop_timeout;
  AsyncSemaphore lock;
  // Guarded by `lock`.
  ListenerPlan plan;
  std::vector<ListenerEndpoint> configured;
  std::vector<ServedListener> table;
  bool shutting_down = false;
};

namespace {

bool contains(const std::vector<ListenerEndpoint>& list, const tcp::endpoint& endpoint) {
  return std::ranges::any_of(list, [&](const ListenerEndpoint& entry) {
    return listener_socket_address(entry) == endpoint;
  });
}

ServedListener* find_entry(std::vector<ServedListener>& table, const tcp::endpoint& endpoint) {
  const auto found = std::ranges::find(table, endpoint, &ServedListener::endpoint);
  return found == table.end() ? nullptr : &*found;
}

// An endpoint's entry as open_entry made it, with the system's error of a failed bind.
struct OpenedEntry {
  ServedListener entry;
  boost::system::error_code bind_error;
};

// Binds `endpoint` and, with a context, starts its accept task.
OpenedEntry open_entry(OpenNapListenerService::State& state, const tcp::endpoint& endpoint) {
  OpenedEntry opened;
  ServedListener& served = opened.entry;
  served.endpoint = endpoint;
  auto bound = bind_tcp_listener(state.executor, endpoint);
  if (!bound) {
    served.bind_failure = std::string(kListenerBindFailed);
    opened.bind_error = bound.error();
    return opened;
  }
  auto socket = std::make_shared<TcpConnectionAcceptor>(std::move(*bound), state.executor);
  if (!state.context) {
    served.socket = std::move(socket);
    return opened;
  }
  const ListenerTaskContext& context = *state.context;
  served.stop = std::make_shared<ConnectionStopWatch>(false);
  served.status = std::make_shared<ListenerStatusCell>(ListenerStatus::Listening);
  context.runtime.task_count->fetch_add(1);
  OpenNapListenerInputs inputs{std::move(socket),
                               context.runtime,
                               served.stop,
                               served.status,
                               endpoint,
                               tcp_listener_binder(context.executor),
                               {},
                               context.executor,
                               context.loops};
  served.task = spawn_task(context.executor, "open-nap-listener",
                           run_open_nap_listener(std::move(inputs)));
  return opened;
}

void report_best_effort_failure(const tcp::endpoint& address) {
  DiagnosticLine("KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind")
      .field("endpoint", socket_address_text(address))
      .emit();
}

bool entry_failed(const ServedListener& entry) {
  return !entry.bind_failure.empty() ||
         (entry.status && entry.status->load() != ListenerStatus::Listening);
}

// Sets the shutting-down flag and every running entry's stop watch (the lock held).
void close_entries(OpenNapListenerService::State& state) {
  state.shutting_down = true;
  for (const ServedListener& entry : state.table) {
    if (entry.stop) {
      entry.stop->set(true);
    }
  }
}

// Whether `a` and `b` (different endpoints) hold one port so that no two sockets can
// listen on both: the same port and family, one of them the family's wildcard address.
bool overlaps(const tcp::endpoint& a, const tcp::endpoint& b) {
  return a != b && a.port() == b.port() && a.protocol() == b.protocol() &&
         (a.address().is_unspecified() || b.address().is_unspecified());
}

// Takes out of `table`, stopped, every bound entry that leaves `plan` and holds the port of
// `address` (127.0.0.1:8888 where 0.0.0.0:8888 is wanted, or the reverse): its socket is
// closed before `address` is bound, else the bind could never succeed. Answers the
// endpoints it stopped, so that a refused apply can bind them again.
asio::awaitable<std::vector<tcp::endpoint>>
take_over(OpenNapListenerService::State& state, const ListenerPlan& plan, tcp::endpoint address) {
  std::vector<tcp::endpoint> stopped;
  for (auto it = state.table.begin(); it != state.table.end();) {
    if (!it->bind_failure.empty() || !overlaps(it->endpoint, address) ||
        contains(plan.endpoints, it->endpoint)) {
      ++it;
      continue;
    }
    ServedListener entry = std::move(*it);
    it = state.table.erase(it);
    stopped.push_back(entry.endpoint);
    co_await stop_served_listener(std::move(entry), state.stop_timeout);
  }
  co_return stopped;
}

// Binds again the endpoints a refused apply took over and puts them back into the table
// (a bind that fails now is kept as a failed entry and said as at the start: the next
// save tries it again).
void restore_taken_over(OpenNapListenerService::State& state,
                        const std::vector<tcp::endpoint>& endpoints) {
  for (const tcp::endpoint& address : endpoints) {
    OpenedEntry opened = open_entry(state, address);
    if (opened.bind_error) {
      DiagnosticLine("KESTRUM_OPENNAP_LISTENER_BIND_FAILED")
          .field("address", address.address().to_string())
          .field("port", address.port())
          .field("error", opened.bind_error.message())
          .emit();
    }
    state.table.push_back(std::move(opened.entry));
  }
}

// Orders `table` as the plan serves its endpoints.
void order_as_planned(std::vector<ServedListener>& table, const ListenerPlan& plan) {
  const auto rank = [&plan](const ServedListener& entry) {
    return std::ranges::find_if(plan.endpoints, [&](const ListenerEndpoint& endpoint) {
             return listener_socket_address(endpoint) == entry.endpoint;
           }) - plan.endpoints.begin();
  };
  std::ranges::stable_sort(table, {}, rank);
}

} // namespace

asio::awaitable<void> stop_served_listener(ServedListener entry,
                                           std::chrono::milliseconds timeout) {
  using namespace kestrum::race_operators;
  if (!entry.task) {
    co_return; // dropping the entry closes its socket
  }
  entry.stop->set(true);
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  const auto ended = co_await (entry.task->join() || deadline.async_wait(asio::use_awaitable));
  if (ended.index() == 1) {
    entry.task->cancel();
    (void)co_await entry.task->join();
  }
}

tcp::endpoint listener_socket_address(const ListenerEndpoint& endpoint) {
  if (endpoint.address.is_v4()) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(endpoint.address.octets.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), endpoint.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(endpoint.address.octets.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), endpoint.port};
}

OpenNapListenerService::OpenNapListenerService(asio::any_io_executor executor,
                                               std::optional<ListenerTaskContext> context,
                                               std::chrono::milliseconds stop_timeout)
    : state_(std::make_shared<State>(std::move(executor), std::move(context), stop_timeout)) {}

asio::awaitable<void> OpenNapListenerService::start(ListenerPlan plan,
                                                    std::vector<ListenerEndpoint> configured) const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  for (const ListenerEndpoint& endpoint : plan.endpoints) {
    const tcp::endpoint address = listener_socket_address(endpoint);
    if (find_entry(state->table, address) != nullptr) {
      continue;
    }
    OpenedEntry opened = open_entry(*state, address);
    if (opened.bind_error && contains(plan.extra_endpoints, address)) {
      report_best_effort_failure(address);
    } else if (opened.bind_error) {
      // The server starts without this port, so its start must not read as ready while
      // no client can reach it (a second server on this machine meets the first's port).
      DiagnosticLine("KESTRUM_OPENNAP_LISTENER_BIND_FAILED")
          .field("address", address.address().to_string())
          .field("port", address.port())
          .field("error", opened.bind_error.message())
          .emit();
    }
    state->table.push_back(std::move(opened.entry));
  }
  state->plan = std::move(plan);
  state->configured = std::move(configured);
}

asio::awaitable<std::expected<void, tcp::endpoint>>
OpenNapListenerService::apply(ListenerPlan plan, std::vector<ListenerEndpoint> configured) const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  if (state->shutting_down) {
    state->plan = std::move(plan);
    state->configured = std::move(configured);
    co_return std::expected<void, tcp::endpoint>();
  }
  std::vector<ServedListener> opened;
  std::vector<tcp::endpoint> taken_over;
  for (const ListenerEndpoint& endpoint : plan.endpoints) {
    const tcp::endpoint address = listener_socket_address(endpoint);
    // An entry whose bind failed (its port was held at the start, or it was a companion
    // that could not be bound) is bound again: a save is where an operator who freed the
    // port, or who now configures it, expects it served, and leaving it failed would
    // answer the save as served while nothing listens there.
    const ServedListener* held = find_entry(state->table, address);
    if ((held != nullptr && held->bind_failure.empty()) || find_entry(opened, address) != nullptr) {
      continue;
    }
    const std::vector<tcp::endpoint> stopped = co_await take_over(*state, plan, address);
    taken_over.insert(taken_over.end(), stopped.begin(), stopped.end());
    ServedListener entry = open_entry(*state, address).entry;
    if (entry_failed(entry)) {
      if (!contains(plan.extra_endpoints, address)) {
        opened.push_back(std::move(entry));
        for (ServedListener& made : opened) {
          co_await stop_served_listener(std::move(made), state->stop_timeout);
        }
        restore_taken_over(*state, taken_over);
        order_as_planned(state->table, state->plan);
        co_return std::unexpected(address);
      }
      report_best_effort_failure(address);
    }
    opened.push_back(std::move(entry));
  }
  std::vector<ServedListener> kept;
  for (ServedListener& entry : state->table) {
    if (find_entry(opened, entry.endpoint) != nullptr) {
      continue; // a failed entry bound again: the new one takes its place
    }
    if (contains(plan.endpoints, entry.endpoint)) {
      kept.push_back(std::move(entry));
    } else {
      co_await stop_served_listener(std::move(entry), state->stop_timeout);
    }
  }
  std::ranges::move(opened, std::back_inserter(kept));
  order_as_planned(kept, plan);
  state->table = std::move(kept);
  state->plan = std::move(plan);
  state->configured = std::move(configured);
  co_return std::expected<void, tcp::endpoint>();
}

asio::awaitable<std::vector<ServedListener>> OpenNapListenerService::entries() const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  co_return state->table;
}

asio::awaitable<ListenerView> OpenNapListenerService::view() const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  co_return ListenerView{state->configured, state->table};
}

asio::awaitable<ListenerPlan> OpenNapListenerService::plan() const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  co_return state->plan;
}

asio::awaitable<void> OpenNapListenerService::begin_close() const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  close_entries(*state);
}

asio::awaitable<void> OpenNapListenerService::drain(std::chrono::nanoseconds limit) const {
  const std::shared_ptr<State> state = state_;
  const std::optional<SemaphorePermit> permit = co_await state->lock.acquire();
  close_entries(*state);
  std::vector<ServedListener> table = std::move(state->table);
  state->table.clear();
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  for (ServedListener& entry : table) {
    co_await stop_served_listener(std::move(entry), timeout);
  }
}

} // namespace kestrum
