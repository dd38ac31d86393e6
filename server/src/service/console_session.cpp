/*
 * Keeps a built-in user registered in the session registry and drains what is delivered to it.
 * start() registers the name and spawns a receive loop, which publishes channel events and spawns
 * a further task for each pong. Every registration has its own id, queue and loop, and closing the
 * queue is what ends the loop. The session mutex guards the current registration and both hooks;
 * the loop itself works only from its handle, the feed and the slot, which has its own mutex.
 */
#include "service/console_session.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "dispatch/event_operation_table.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_event.hpp"
#include "service/console_frame_events.hpp"

namespace kestrum {

// The late slot the start fills with the running service's runtime record.
struct ConsoleServiceSlot {
  // Separate from the session's mutex, so a receive loop can look up the record while a rename
  // holds the other one.
  std::mutex mutex;
  std::shared_ptr<const SessionRuntime> runtime;
  // Kept apart from the pointer because a null record also counts as given, and a null test could
  // not tell it from an empty slot.
  bool given = false;
  bool closed = false;

  // Whether a record was given (and not yet released), and the record.
  std::pair<bool, std::shared_ptr<const SessionRuntime>> get() {
    const std::lock_guard lock(mutex);
    // The pointer is copied under the lock, so the caller's record stays alive even if stop()
    // empties the slot right afterwards.
    return {given && !closed, runtime};
  }
};

namespace {

// Runs the console's pong to the pinger as one event of the console user.
boost::asio::awaitable<void> send_console_pong(std::shared_ptr<const SessionRuntime> runtime,
                                               std::string command, SessionHandle console) {
  // The parameters are taken by value because the coroutine can outlive the call that spawns it,
  // and references to that caller's locals would dangle.
  SessionEvent event(
      SessionEventKind::UserPing,
      FrameEventContent{protocol::Frame{wire(protocol::MessageType::UserPong),
                                        protocol::SharedBytes::freeze(std::move(command))}});
  event.session = console;
  event.utf8 = true;
  const EventCompletion completion = co_await run_event_operation(std::move(runtime),
                                                                 std::move(event), nullptr);
  if (completion != EventCompletion::Completed) {
    DiagnosticLine("KESTRUM_CONSOLE_PONG_DEGRADED").field("error_id", "runtime").emit();
  }
}

// One frame delivered to the console: its channel event, then the answer to a ping.
void handle_console_frame(const protocol::SharedBytes& frame, const SessionHandle& console,
                          ConsoleChannelFeed& feed, ConsoleServiceSlot& slot,
                          const boost::asio::any_io_executor& executor) {
  (void)publish_console_frame(feed, frame.view());
  // The header is read again because publish_console_frame reports only whether an event was made,
  // and a ping makes none.
  const std::optional<ConsoleFrameView> view = read_console_frame(frame.view());
  if (!view) {
    return;
  }
  std::optional<ConsolePingRequest> ping = console_ping_request(view->message_type, view->payload);
  if (!ping) {
    return;
  }
  // The pong gets its own task, so the receive loop goes on emptying the outbox while the pong is
  // under way.
  auto [given, runtime] = slot.get();
  if (!given) {
    return; // the start has not finished: nothing to answer with yet
  }
  (void)spawn_task(executor, "console-pong",
                   send_console_pong(std::move(runtime), console_pong_command(*ping), console));
}

// Takes every message out of the console's outbox until it is closed: the frames of a
// batch are read as the console user reads them, a connection check is answered at once,
// and everything else is dropped.
boost::asio::awaitable<void> run_console_session(BudgetedReceiver outbox, SessionHandle console,
                                                 std::shared_ptr<ConsoleChannelFeed> feed,
                                                 std::shared_ptr<ConsoleServiceSlot> slot) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // An empty result means the queue is closed and drained; it is the loop's only regular way
    // out.
    std::optional<OutboxMessage> message = co_await outbox.recv();
    if (!message) {
      co_return;
    }
    if (message->kind == OutboxMessage::Kind::Frames) {
      // Frames are handled in batch order, so their events are published in the order of delivery.
      for (const protocol::SharedBytes& frame : message->frames) {
        handle_console_frame(frame, console, *feed, *slot, executor);
      }
    }
    // The console has no connection to lose: a connection check finds it there.
    if (message->kind == OutboxMessage::Kind::ConnectionCheck) {
      if (const OutboxSignal signal = message->take_signal()) {
        (void)signal->send(true);
      }
    }
  }
}

std::optional<SessionId> console_session_id() {
  std::optional<std::string> bytes = random_uuid_v4();
  SessionId id;
  // The size check keeps the copy below from writing past the id's bytes.
  if (!bytes || bytes->size() != id.bytes.size()) {
    return std::nullopt;
  }
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

} // namespace

std::expected<ConsoleSession::Registration, SessionRegistryError>
ConsoleSession::register_console(const boost::asio::any_io_executor& executor,
                                 SessionRegistry& registry, const std::string& name,
                                 std::uint8_t link_speed,
                                 const std::shared_ptr<ConsoleChannelFeed>& feed,
                                 const std::shared_ptr<ConsoleServiceSlot>& service_slot) {
  const std::optional<SessionId> id = console_session_id();
  if (!id) {
    // The system random source failing is as fatal as running out of memory.
    throw std::runtime_error("system random source unavailable");
  }
  // The reservation claims the key before anything else is built. From here on a failure has to
  // end the session again to give the key back.
  auto reserved = registry.reserve_console_session(nick_key(name), *id);
  if (!reserved) {
    return std::unexpected(reserved.error());
  }
  // The queue is shared by the sender in the registry, the receiver in the loop and the returned
  // registration, so whoever holds the registration can close it and end the loop.
  auto queue = std::make_shared<OutboxQueue>(executor, kConsoleOutboxMessages);
  auto [control_sender, control_receiver] = make_close_signal();
  CommitRequest request;
  request.handle = *reserved;
  request.outbox = BudgetedSender(queue, nullptr);
  request.control = control_sender;
  request.identity.level = UserLevel::Console;
  request.identity.name = name;
  request.identity.client = "Console";
  request.identity.link_speed = link_speed;
  request.identity.text_encoding = 1;
  // A refused commit has to drop the reservation, or the name would stay taken with no session
  // behind it. The loop is spawned only after this point, so there is no task to stop here.
  if (auto committed = registry.commit(std::move(request)); !committed) {
    (void)registry.end_session(*reserved, false);
    return std::unexpected(committed.error());
  }
  (void)spawn_task(executor, "console-session",
                   run_console_session(BudgetedReceiver(queue, nullptr), *reserved, feed,
                                       service_slot));
  return Registration{*reserved, name, std::move(queue),
                      std::make_unique<CloseSignalReceiver>(std::move(control_receiver))};
}

std::expected<std::shared_ptr<ConsoleSession>, SessionRegistryError>
ConsoleSession::start(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<SessionRegistry> registry, const std::string& name,
                      std::uint8_t link_speed, std::shared_ptr<ConsoleChannelFeed> feed) {
  // Made before registering because the receive loop takes a share of it at once. Later
  // registrations reuse the same slot, so a record given once also serves them.
  auto service_slot = std::make_shared<ConsoleServiceSlot>();
  auto registered = register_console(executor, *registry, name, link_speed, feed, service_slot);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  // The constructor is private and out of make_shared's reach, hence the plain new.
  std::shared_ptr<ConsoleSession> session(new ConsoleSession());
  session->executor_ = executor;
  session->registry_ = std::move(registry);
  session->feed_ = std::move(feed);
  session->service_slot_ = std::move(service_slot);
  session->current_ = std::move(*registered);
  return session;
}

// The receive loop shares ownership of its queue and holds no pointer to the session, so
// destroying the members alone would not end it.
ConsoleSession::~ConsoleSession() { stop(); }

SessionHandle ConsoleSession::handle() const {
  // A rename replaces current_, so the handle is copied under the lock and may be out of date once
  // returned.
  const std::lock_guard lock(mutex_);
  return current_.handle;
}

void ConsoleSession::activate(const SessionHandle& handle) const {
  // Callers hold mutex_, which guards the hook. The mutex is not recursive, so the hook must not
  // call a method of this session that locks it. With no hook installed there is nothing to do,
  // and that is not reported as a refusal.
  if (activate_ && !activate_(handle)) {
    DiagnosticLine("KESTRUM_CONSOLE_CHANNEL_DEGRADED activate")
        .field("error", "session index refused")
        .emit();
  }
}

void ConsoleSession::install_activation(ConsoleActivation activate_with) {
  const std::lock_guard lock(mutex_);
  activate_ = std::move(activate_with);
  // start() registers before a hook can be installed, so the existing registration is activated
  // here.
  activate(current_.handle);
}

void ConsoleSession::install_departure(ConsoleDeparture depart) {
  const std::lock_guard lock(mutex_);
  depart_ = std::move(depart);
}

bool ConsoleSession::can_take(const std::string& name) const {
  const std::string key = nick_key(name);
  {
    const std::lock_guard lock(mutex_);
    // The null queue marks the empty Registration that recase leaves when neither name could be
    // registered; the console then has no key of its own to match.
    if (current_.queue && key == nick_key(current_.name)) {
      return true;
    }
  }
  // Holds only for this moment: a login can take the key before rename() runs, so rename() still
  // has to handle a refusal.
  return !registry_->is_name_taken(key);
}

void ConsoleSession::retire(const Registration& old) const {
  // The hook runs before end_session, while the entry is still registered.
  if (depart_) {
    depart_(old.handle);
  }
  (void)registry_->end_session(old.handle, true);
  // Closing comes last and lets the loop finish what is already queued. An empty registration has
  // no queue.
  if (old.queue) {
    old.queue->close();
  }
}

std::expected<void, SessionRegistryError> ConsoleSession::rename(const std::string& name,
                                                                 std::uint8_t link_speed) {
  const std::lock_guard lock(mutex_);
  // With "Admin" registered, "admin" has the same key, so registering it first would be refused
  // because of the console's own entry.
  if (current_.queue && nick_key(name) == nick_key(current_.name)) {
    return recase(name, link_speed);
  }
  auto registered =
      register_console(executor_, *registry_, name, link_speed, feed_, service_slot_);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  // A refusal has already returned above with current_ untouched. Activating the new handle before
  // retiring the old one leaves no gap between the two registrations.
  activate(registered->handle);
  const Registration old = std::exchange(current_, std::move(*registered));
  retire(old);
  return {};
}

std::expected<void, SessionRegistryError> ConsoleSession::recase(const std::string& name,
                                                                 std::uint8_t link_speed) {
  // Taking the registration out leaves current_ empty until a new one succeeds. `old` also keeps
  // the former name for the way back.
  const Registration old = std::exchange(current_, Registration{});
  retire(old);
  auto registered =
      register_console(executor_, *registry_, name, link_speed, feed_, service_slot_);
  if (registered) {
    current_ = std::move(*registered);
    activate(current_.handle);
    return {};
  }
  // A login took the key in the instant it was free: back under the old name.
  if (auto back = register_console(executor_, *registry_, old.name, link_speed, feed_,
                                   service_slot_)) {
    current_ = std::move(*back);
    activate(current_.handle);
  }
  // The first refusal is returned even when the old name was registered again, so the caller
  // learns that the rename did not happen.
  return std::unexpected(registered.error());
}

void ConsoleSession::console_renamed(const std::string& name, std::uint8_t speed) {
  // The sink interface returns nothing, so a refusal can only be reported as a diagnostic line.
  if (!rename(name, speed)) {
    DiagnosticLine("KESTRUM_CONSOLE_DEGRADED")
        .field("error_id", "console-rename-not-registered")
        .emit();
  }
}

bool ConsoleSession::set_speed(std::uint8_t link_speed) {
  // Held across the registry call so that a rename cannot replace the handle in between.
  const std::lock_guard lock(mutex_);
  return registry_->set_link_speed(current_.handle, link_speed).outcome !=
         LinkSpeedChange::Outcome::NotFound;
}

void ConsoleSession::console_speed_changed(std::uint8_t speed) {
  if (!set_speed(speed)) {
    DiagnosticLine("KESTRUM_CONSOLE_DEGRADED")
        .field("error_id", "console-speed-not-registered")
        .emit();
  }
}

void ConsoleSession::give_runtime(std::shared_ptr<const SessionRuntime> runtime) {
  const std::lock_guard lock(service_slot_->mutex);
  // Without the `closed` test a record arriving after stop() would be stored with nothing left to
  // release it, and the ownership cycle with this session would remain.
  if (!service_slot_->closed && !service_slot_->given) {
    service_slot_->runtime = std::move(runtime);
    service_slot_->given = true;
  }
}

bool ConsoleSession::has_runtime() const { return service_slot_->get().first; }

void ConsoleSession::stop() noexcept {
  // Declared ahead of both lock scopes, so it is destroyed after they have ended.
  std::shared_ptr<const SessionRuntime> released;
  {
    const std::lock_guard lock(mutex_);
    if (current_.queue) {
      current_.queue->close();
    }
  }
  if (service_slot_) {
    const std::lock_guard lock(service_slot_->mutex);
    service_slot_->closed = true;
    // The moved-from pointer is null, so a second stop() finds nothing left to release.
    released = std::move(service_slot_->runtime);
  }
  // `released` goes last, outside both locks: the record holds this session.
}

} // namespace kestrum
