/*
 * Moves backup frames from the exchange onto the server links and tells the exchange which servers
 * are still reached. LinkBackupOutbox takes batches and single frames from the backup side, while
 * the coroutines send a new link its hello, announcements and record dump. The coroutines know
 * their link by name and generation and look it up again after each wait, since it may have gone
 * or been replaced meanwhile. No registry lock is held across a co_await. The topology watcher
 * runs beside them and stores the flag that has_links reads.
 */
#include "links/backup/vwb_link_carrier.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/pool_or_inline.hpp"
#include "async/task_handle.hpp"
#include "async/wake_bell.hpp"
#include "core/decimal_length.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "links/registry/link_outbox.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_record_codec.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;

namespace {

// How long the record sync waits before it looks again at an empty queue or a full link.
constexpr auto kSyncPoll = std::chrono::milliseconds(2);

// The carrying session `name` of `generation`, synchronized; null otherwise.
const LinkSession* sending_session(const LinkRegistry& registry, std::string_view name,
                                   std::uint64_t generation) {
  const LinkSession* session = registry.session(name);
  // A link of the same name may have come back under another generation, which must not get the
  // old one's frames. The pointer returned is good only while the caller holds the registry lock.
  if (session == nullptr || session->generation != generation || !carries_backup(*session)) {
    return nullptr;
  }
  return session;
}

// Full makes the record sync wait, Gone ends it. Gone covers a missing session, another generation
// and a session that no longer carries backup frames.
enum class LinkRoom : std::uint8_t { Room, Full, Gone };

LinkRoom link_room(ServerLinkRuntime& runtime, std::string_view name, std::uint64_t generation) {
  LinkRegistryGuard guard = runtime.registry().lock();
  const LinkSession* session = sending_session(*guard, name, generation);
  if (session == nullptr) {
    return LinkRoom::Gone;
  }
  // Exactly half still counts as Room: with a budget of 1000 bytes, 500 queued bytes are Room and
  // 501 are Full. The outbox needs no null test, because carries_backup has required one.
  return session->outbox->counted_bytes() > kLinkQueueBudgetBytes / 2 ? LinkRoom::Full
                                                                        : LinkRoom::Room;
}

asio::awaitable<void> pause(asio::steady_timer& timer) {
  timer.expires_after(kSyncPoll);
  // An error of the wait is dropped, so an aborted timer just ends the pause early and the caller
  // looks again.
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

} // namespace

void send_link_hello_messages(LinkRegistry& registry, std::span<const VwbLinkAnnouncement> items,
                              std::string_view name, std::uint64_t generation) {
  // Runs of one origin go out together, in the order given.
  std::vector<LinkFrame> run;
  // The start value does not matter: the run is still empty, so a first item of another origin
  // flushes nothing.
  std::int32_t origin = 0;
  const auto flush = [&] {
    if (!run.empty()) {
      (void)registry.relay_backup_frames(origin, run, name, generation);
      run.clear();
    }
  };
  for (const VwbLinkAnnouncement& item : items) {
    const std::int32_t from = item.from == VwbLinkAnnouncement::From::Announcer
                                  ? item.announcer
                                  : registry.own_server_id();
    // One relay call takes one origin for its whole run, so a change of origin sends what was
    // gathered first. Origins 7, 7, 1, 7 give three calls with 2, 1 and 1 frames.
    if (from != origin) {
      flush();
      origin = from;
    }
    run.push_back(item.frame);
  }
  // No change of origin follows the last run, so it is sent here.
  flush();
}

bool carries_backup(const LinkSession& session) noexcept {
  return session.backup_relay && session.dialect == LinkDialect::Kestrum &&
         session.state == LinkSessionState::Synchronized && session.outbox != nullptr;
}

bool link_takes_backup(const LinkRegistry& registry, std::string_view name,
                       std::uint64_t generation) {
  const LinkSession* session = registry.session(name);
  // Leaves out the state and outbox tests of carries_backup, so a yes does not mean a frame can be
  // queued now; send_vwb_link_hello learns that from the result of its send.
  return session != nullptr && session->generation == generation && session->backup_relay &&
         session->dialect == LinkDialect::Kestrum;
}

std::uint64_t backup_envelope_budget(std::size_t frame_limit, std::int32_t own_id) noexcept {
  // For own id 12 the header is 4 + 2 + 2 = 8 bytes, so a frame limit of 1000 leaves 992.
  const std::size_t header = 4 + signed_decimal_length(own_id) + 2;
  // The sizes are unsigned: without this test a limit below the header would wrap round to a huge
  // budget.
  return frame_limit > header ? frame_limit - header : 0;
}

bool any_link_carries_backup(const LinkRegistry& registry) {
  for (const auto& [name, session] : registry.sessions()) {
    if (carries_backup(session)) {
      return true;
    }
  }
  return false;
}

std::set<std::int32_t> backup_link_handles(const LinkRegistry& registry) {
  std::set<std::int32_t> present;
  // A session closed for its budget keeps its routes until its task retires it: only
  // servers behind a live link count as reached.
  for (const auto& [id, name] : registry.topology().id_routes()) {
    // Neither the dialect nor the backup mark is tested, so a server behind a live link counts
    // even when that link carries no backup frames.
    if (const LinkSession* session = registry.session(name); session != nullptr && session->outbox) {
      present.insert(id);
    }
  }
  return present;
}

bool LinkBackupOutbox::has_links() const {
  // With a flag no registry lock is needed. The load pairs with the watcher's release store, and
  // the answer may trail the registry until the watcher's next pass.
  if (links_available_) {
    return links_available_->load(std::memory_order_acquire);
  }
  const std::shared_ptr<SharedLinkRegistry> registry = registry_.lock();
  if (!registry) {
    return false;
  }
  LinkRegistryGuard guard = registry->lock();
  return any_link_carries_backup(*guard);
}

void LinkBackupOutbox::send_batch(std::uint64_t first, std::uint64_t second,
                                  std::vector<protocol::Frame> frames) {
  const std::shared_ptr<SharedLinkRegistry> registry = registry_.lock();
  if (!registry) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "link-outbox")
        .field("error_id", "closed")
        .emit();
    return;
  }
  LinkRegistryGuard guard = registry->lock();
  // Relayed announcements keep their announcer as origin: the flood never turns back.
  const std::int32_t origin =
      first == 1 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(second))
                 : guard->own_server_id();
  (void)guard->relay_backup_frames(origin, frames, std::nullopt, 0);
}

void LinkBackupOutbox::send_one(std::uint64_t route, protocol::Frame frame) {
  const std::shared_ptr<SharedLinkRegistry> registry = registry_.lock();
  if (!registry) {
    return;
  }
  // The server id sits in the low 32 bits of the route and is read back as signed: 4294967295
  // becomes -1.
  const auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(route));
  bool queued = false;
  {
    // The block frees the registry before the diagnostic line is written.
    LinkRegistryGuard guard = registry->lock();
    const LinkRegistry& view = *guard; // the route is only looked up
    // The route gives the name of the direct link towards the target, or null when there is none.
    // It is that link's session that must carry backup frames.
    const std::string* hop = view.topology().route_of(target);
    const LinkSession* session = hop == nullptr ? nullptr : guard->session(*hop);
    if (session != nullptr && carries_backup(*session)) {
      const std::uint64_t generation = session->generation;
      queued = guard->send_to_server_id(target, generation, guard->own_server_id(),
                                        std::move(frame));
    }
  }
  // Covers a missing route, a next link that carries no backup frames and a send that was refused;
  // the line reads no-route for each. The type is a constant here because `frame` may have been
  // moved from.
  if (!queued) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DISCARDED")
        .field("message_type", wire(MessageType::BackupLinkRelayRequest))
        .field("error_id", "no-route")
        .emit();
  }
}

std::uint64_t LinkBackupOutbox::payload_budget() const {
  const std::shared_ptr<SharedLinkRegistry> registry = registry_.lock();
  if (!registry) {
    // The same figure backup_envelope_budget gives when the limit leaves no space for a body.
    return 0;
  }
  LinkRegistryGuard guard = registry->lock();
  return backup_envelope_budget(guard->link_frame_limit(), guard->own_server_id());
}

bool LinkBackupOutbox::link_call(std::uint64_t link) const {
  const std::shared_ptr<SharedLinkRegistry> registry = registry_.lock();
  if (!registry) {
    // Without a registry the answer is no, as for a link that can relay.
    return false;
  }
  // Yes when the link cannot relay backup messages: a linked server's own storage is
  // only offered where its reads and writes can travel.
  return !registry->lock()->backup_relay_available(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(link)));
}

asio::awaitable<void> send_vwb_link_hello(std::shared_ptr<ServerLinkRuntime> runtime,
                                          std::string server_name, std::uint64_t generation,
                                          std::int32_t peer) {
  const std::shared_ptr<LinkBackupExchange> exchange = runtime->backup_exchange();
  // The lock is a temporary that ends with this condition, before the wait for the pool. The link
  // may change during that wait, so the send below names the generation again.
  if (!exchange || !link_takes_backup(*runtime->registry().lock(), server_name, generation)) {
    co_return;
  }
  std::string body;
  try {
    auto build = [exchange] { return exchange->link_hello(); };
    auto step = run_on_pool_or_inline(runtime->pool(), std::move(build));
    body = co_await std::move(step);
  } catch (const std::exception&) {
    // A failed build leaves the body empty, which skips the send and ends in the not-sent line.
    body.clear();
  }
  bool sent = false;
  if (!body.empty()) {
    LinkRegistryGuard guard = runtime->registry().lock();
    sent = guard->send_to_server_id(peer, generation, guard->own_server_id(),
                                    LinkFrame{wire(MessageType::BackupLinkHello),
                                              protocol::SharedBytes::freeze(std::move(body))});
  }
  if (!sent) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "link-hello")
        .field("error_id", "not-sent")
        .emit();
  }
}

asio::awaitable<void> run_vwb_link_record_sync(std::shared_ptr<ServerLinkRuntime> runtime,
                                               std::string server_name,
                                               std::uint64_t generation, std::int32_t peer) {
  const std::shared_ptr<LinkBackupExchange> exchange = runtime->backup_exchange();
  if (!exchange) {
    co_return;
  }
  BlockingPool* pool = runtime->pool();
  std::vector<VwbLinkAnnouncement> hello;
  try {
    auto announce = [exchange] { return exchange->link_hello_messages(); };
    auto step = run_on_pool_or_inline(pool, std::move(announce));
    hello = co_await std::move(step);
  } catch (const std::exception&) {
    // Failed announcements do not stop the sync: the record dump still follows.
    hello.clear();
  }
  if (!hello.empty()) {
    LinkRegistryGuard guard = runtime->registry().lock();
    // The link may have gone while the announcements were built, so it is tested again under the
    // same lock that sends them.
    if (sending_session(*guard, server_name, generation) == nullptr) {
      co_return;
    }
    send_link_hello_messages(*guard, hello, server_name, generation);
  }

  // The dump runs on a pool thread of its own and blocks there while the queue is full;
  // without a pool it runs here first, into a queue without bound.
  struct DumpEnd {
    // Both sides share this through a shared_ptr, since a link that goes away ends the coroutine
    // while the dump may still be running.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> records{0};
  };
  auto queue = std::make_shared<VwbLinkFrameQueue>(
      pool == nullptr ? std::numeric_limits<std::size_t>::max()
                      : VwbLinkFrameQueue::kDefaultCapacity);
  auto end = std::make_shared<DumpEnd>();
  auto dump = [exchange, queue, end] {
    std::uint64_t records = 0;
    try {
      records = exchange->dump_records_to_link(*queue);
    } catch (const std::exception&) {
      // Ends the queue for the reader, whose loop would otherwise poll an empty queue without end.
      // The record count then stays 0.
      queue->finish();
    }
    end->records.store(records, std::memory_order_release);
    // Stored after the count, with release order, so a reader that sees `done` also sees the
    // count.
    end->done.store(true, std::memory_order_release);
  };
  if (pool == nullptr || !pool->post(dump)) {
    dump();
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool ended = false;
    std::vector<protocol::Frame> frames = queue->take_ready(ended);
    if (frames.empty()) {
      // An ended queue stops the loop only once it is empty; frames that arrive together with the
      // end are sent first, and the next round breaks.
      if (ended) {
        break;
      }
      co_await pause(timer);
      continue;
    }
    for (;;) {
      // The frames already taken wait here until the link has room. The lock is taken anew for
      // each look and is free during the pauses.
      const LinkRoom room = link_room(*runtime, server_name, generation);
      if (room == LinkRoom::Gone) {
        // Closing the queue stops the dump, which may be blocked on a full queue with nobody left
        // to take from it.
        queue->close();
        co_return;
      }
      if (room == LinkRoom::Room) {
        break;
      }
      co_await pause(timer);
    }
    LinkRegistryGuard guard = runtime->registry().lock();
    // The lock was released after link_room looked, so the link may have gone in between.
    if (sending_session(*guard, server_name, generation) == nullptr) {
      queue->close();
      co_return;
    }
    (void)guard->relay_backup_frames(guard->own_server_id(), frames, server_name, generation);
  }
  // The queue can end before the dump has stored its count, as it does when the dump throws, so
  // the count is read after `done`.
  while (!end->done.load(std::memory_order_acquire)) {
    co_await pause(timer);
  }
  const std::uint64_t records = end->records.load(std::memory_order_acquire);

  std::string host;
  {
    // The count goes out after the last record frames have been queued, with the number as decimal
    // text: 3 records give the body "3".
    LinkRegistryGuard guard = runtime->registry().lock();
    (void)guard->send_to_server_id(
        peer, generation, guard->own_server_id(),
        LinkFrame{wire(MessageType::BackupLinkCount),
                  protocol::SharedBytes::freeze(std::to_string(records))});
    // When the session has gone the host stays empty, and the line below is still written.
    if (const LinkSession* session = guard->session(server_name);
        session != nullptr && session->outbox) {
      host = encoding::ascii_lowercase(session->outbox->host());
    }
  }
  DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_SYNCED").field("host", host).field("records", records).emit();
}

void start_vwb_link_record_sync(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                std::string server_name, std::uint64_t generation,
                                std::int32_t peer) {
  // The coroutine keeps its own copy of `runtime`, so the caller's reference may end before the
  // detached task does.
  auto task = run_vwb_link_record_sync(runtime, std::move(server_name), generation, peer);
  spawn_detached(runtime->executor(), std::move(task));
}

asio::awaitable<void>
run_vwb_link_topology_watch(std::shared_ptr<WakeBell> changes,
                            std::weak_ptr<SharedLinkRegistry> registry, BlockingPool* pool,
                            std::shared_ptr<std::atomic<bool>> links_available,
                            std::shared_ptr<LinkBackupExchange> exchange) {
  // Empty means no set stands as applied. It differs even from an empty set, so the first pass
  // calls the exchange although no server is reached.
  std::optional<std::set<std::int32_t>> applied;
  for (;;) {
    // A ring from here on stands for a change this pass may not see: one more pass.
    (void)changes->take_pending();
    bool available = false;
    std::set<std::int32_t> present;
    {
      // The strong pointer lives in this block alone, so the waiting watcher does not keep the
      // registry alive.
      const std::shared_ptr<SharedLinkRegistry> shared = registry.lock();
      if (!shared) {
        co_return;
      }
      LinkRegistryGuard guard = shared->lock();
      const LinkRegistry& view = *guard; // looks only: no change to ring about
      available = any_link_carries_backup(view);
      present = backup_link_handles(view);
    }
    // Stored before the exchange's job is awaited, so has_links need not wait for that job.
    links_available->store(available, std::memory_order_release);
    if (exchange && applied != present) {
      // Copied here because the job below moves `present` away.
      applied = present;
      bool joined = true;
      try {
        auto apply = [exchange, present = std::move(present)] {
          exchange->apply_link_handles(present);
          return true;
        };
        auto step = run_on_pool_or_inline(pool, std::move(apply));
        joined = co_await std::move(step);
      } catch (const boost::system::system_error& error) {
        // An aborted operation is passed on and ends the watcher; other errors count as a failed
        // job, and the watch goes on.
        if (error.code() == asio::error::operation_aborted) {
          throw;
        }
        joined = false;
      } catch (const std::exception&) {
        joined = false;
      }
      if (!joined) {
        // Forgets the set, so the next pass calls the exchange again even when the figures are the
        // same.
        applied.reset();
        DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
            .field("stage", "link-topology")
            .field("error_id", "join")
            .emit();
      }
    }
    co_await changes->wait();
  }
}

std::shared_ptr<const std::atomic<bool>>
start_vwb_link_topology_watch(const std::shared_ptr<ServerLinkRuntime>& runtime) {
  if (!runtime) {
    return nullptr;
  }
  // Reads false until the watcher's first pass has looked at the registry.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto changes = std::make_shared<WakeBell>(runtime->executor());
  // The bell is hung before the first pass starts, so a change between the two is not missed.
  runtime->registry().watch_changes(changes);
  // With a null backup exchange the watcher still runs and just keeps the flag up to date.
  auto task = run_vwb_link_topology_watch(changes, runtime->shared_registry(), runtime->pool(),
                                          flag, runtime->backup_exchange());
  spawn_detached(runtime->executor(), std::move(task));
  return flag;
}

} // namespace kestrum
