#pragma once

// The server-links supervisor pass: brings the running outbound link tasks in line with
// the enabled linked servers. It withdraws servers no longer configured (asks their
// task to stop, waits for it, waits until the link registry has let go of the server
// and removes it from the topology), hands changed settings to tasks that stay, and
// starts a task for each newly configured server. It never dials or reconnects itself;
// each per-server task does that.
//
// One pass runs whenever the linked-server settings change (the administration layer
// holds it as the link settings applier). The running-links table sits behind an
// asynchronous lock that a pass holds from its comparison to its end, across every
// wait, so passes run one after the other and the table never holds two tasks for one
// key.
//
// What the pass needs of other parts of the server comes through small seams: the
// repository load (run on the blocking-work pool), the link registry, the outbound
// link task itself and a clock, so that the pass can be driven in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/async_semaphore.hpp"
#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "links/store/linked_server_entry.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/store/linked_server_store_error.hpp"

namespace kestrum {

// The enabled linked servers in load order, or why they could not be read. Blocking;
// the pass runs it on the blocking-work pool.
using LinkedServerLoad =
    std::function<std::expected<std::vector<LinkedServerEntry>, LinkedServerStoreError>()>;

// The pass's load over `repository`: the enabled entries of a fresh link configuration.
[[nodiscard]] LinkedServerLoad
linked_server_load(std::shared_ptr<const LinkedServerRepository> repository);

// What the link registry answers about a withdrawn server's key.
enum class LinkedServerPresence : std::uint8_t {
  Absent = 0,        // the registry holds nothing for the key (a closed link counts as none)
  Linked = 1,        // a link entry for the key is still connecting or open
  ReachedViaLink = 2 // the key is known only as a server behind another link
};

// The link registry as the pass uses it.
class LinkRegistryAccess {
public:
  virtual ~LinkRegistryAccess() = default;
  // Withdraws the server of `host` from the registry (detaches its link entries and
  // tells the remaining links). Its outcome does not matter to the pass.
  virtual boost::asio::awaitable<void> withdraw_server(std::string host) = 0;
  // Under the registry's lock, for one probe: what the registry holds for `key`; when
  // Absent, before releasing the lock, removes the key from the topology (its links,
  // the server, its identifier and its routes) and from the per-server table.
  // Never blocks for long; called from the pass's task.
  virtual LinkedServerPresence release_withdrawn(std::string_view key) = 0;
};

// Link timings shared by the pass and the link tasks; read on every use.
struct LinkTiming {
  // How long a pass waits for the registry to let go of a withdrawn server.
  std::atomic<std::uint64_t> withdraw_wait_ms{0};
};

// Time as the pass sees it. sleep_until must honour Asio cancellation (the pass races
// it against a task's end).
class LinkSupervisorClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LinkSupervisorClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The steady clock with Asio timers.
[[nodiscard]] std::shared_ptr<LinkSupervisorClock> steady_link_supervisor_clock();

// What one outbound link task receives: the reading ends of its settings and stop
// values (a closed value reads as "end"), and the local server's identity.
struct OutboundLinkTaskInputs {
  WatchSubscription<LinkedServerEntry> settings;
  WatchSubscription<bool> stop;
  std::string local_name;
  std::uint16_t local_port = 0;
  std::shared_ptr<LinkTiming> timing;
};

// The outbound link task of one server: runs while its entry stays configured and ends
// when `stop` turns true or closes.
using OutboundLinkRunner =
    std::function<boost::asio::awaitable<void>(OutboundLinkTaskInputs inputs)>;

// One running outbound link task and the publishers the pass holds for it. Dropping
// the publishers closes the task's reading ends.
struct RunningLink {
  std::unique_ptr<WatchValue<LinkedServerEntry>> settings;
  std::unique_ptr<WatchValue<bool>> stop; // false while the task may run
  TaskHandle<void> task;
};

struct RunningLinkTable {
  bool active = false; // set by the service start; a pass on an inactive table changes nothing
  std::map<std::string, RunningLink> links; // by key, compared bytewise
};

// The shared state of every pass.
struct LinkSupervisorState {
  LinkedServerLoad load;
  BlockingPool* pool = nullptr;
  std::string local_name;
  std::uint16_t local_port = 0;
  std::shared_ptr<LinkRegistryAccess> registry;
  std::shared_ptr<LinkTiming> timing;
  OutboundLinkRunner run_link;
  std::shared_ptr<LinkSupervisorClock> clock;
  // Guards `table`: hold one permit while reading or changing it.
  AsyncSemaphore table_lock = AsyncSemaphore::create(1).value();
  RunningLinkTable table;
};

// How long a withdrawn task may take to honour its stop before it is aborted (a
// terminal cancellation of the wait it is in; the pass then awaits its end).
inline constexpr std::chrono::seconds link_stop_grace{60};
// Pause between two registry probes for a withdrawn server.
inline constexpr std::chrono::milliseconds link_withdraw_probe_interval{100};

// One pass, as described above. Outcomes are logged or silent:
//   "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable" when the
//   load fails (nothing changes);
//   "KESTRUM_SERVER_LINK_DEGRADED error_id=linked-server-withdraw-timeout host=<host>"
//   when the registry still lists a withdrawn server after withdraw_wait_ms (its
//   topology entries stay).
boost::asio::awaitable<void> run_link_supervisor_pass(std::shared_ptr<LinkSupervisorState> state);

// What the administration layer holds to apply changed link settings: each call gives
// a fresh pass over the same state.
using LinkSettingsApplier = std::function<boost::asio::awaitable<void>()>;
[[nodiscard]] LinkSettingsApplier
make_link_settings_applier(std::shared_ptr<LinkSupervisorState> state);

// The service start's fill of the running-links table: marks the table active and starts
// one outbound link task per entry the link start-up returned (of two entries with one
// key, the later one). Holds the table's lock while it fills, so a pass started at the
// same time runs after it.
boost::asio::awaitable<void> fill_running_links(std::shared_ptr<LinkSupervisorState> state,
                                                std::vector<LinkedServerEntry> entries);

// The service shutdown's end of the running links: marks the table inactive (a later pass
// changes nothing) and takes it out, sets every task's stop value, then waits for the
// tasks in key order, all of them within `limit` counted from then: a task still running
// at that deadline is aborted and awaited. Then drops their publishers. The link registry
// is not asked: the link runtime ends with the service.
boost::asio::awaitable<void> stop_running_links(std::shared_ptr<LinkSupervisorState> state,
                                                std::chrono::nanoseconds limit = link_stop_grace);

// Replaces the entry held by `publisher` and wakes its readers only when some field of
// `entry` differs; true then.
bool publish_if_changed(WatchValue<LinkedServerEntry>& publisher, const LinkedServerEntry& entry);

// Starts the outbound link task of `entry` on `executor` with fresh settings and stop
// values; the task is not awaited.
[[nodiscard]] RunningLink start_outbound_link_task(const LinkSupervisorState& state,
                                                   const LinkedServerEntry& entry,
                                                   const boost::asio::any_io_executor& executor);

} // namespace kestrum
