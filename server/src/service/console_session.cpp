#include "service/console_session.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/random_uuid.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

// Takes every message out of the console's outbox until it is closed: completion
// signals fire at once (the console has nothing to flush), and frames are dropped.
boost::asio::awaitable<void> drain_console_outbox(BudgetedReceiver outbox) {
  for (;;) {
    std::optional<OutboxMessage> message = co_await outbox.recv();
    if (!message) {
      co_return;
    }
    const bool acknowledged = message->kind == OutboxMessage::Kind::CompletionSignal ||
                              message->kind == OutboxMessage::Kind::InputBarrier;
    if (acknowledged && message->signal) {
      (void)message->signal->send(true);
    }
  }
}

std::optional<SessionId> console_session_id() {
  std::optional<std::string> bytes = random_uuid_v4();
  SessionId id;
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
                                 std::uint8_t link_speed) {
  const std::optional<SessionId> id = console_session_id();
  if (!id) {
    // The system random source failing is as fatal as running out of memory.
    throw std::runtime_error("system random source unavailable");
  }
  auto reserved = registry.reserve_console_session(nick_key(name), *id);
  if (!reserved) {
    return std::unexpected(reserved.error());
  }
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
  if (auto committed = registry.commit(std::move(request)); !committed) {
    (void)registry.end_session(*reserved, false);
    return std::unexpected(committed.error());
  }
  (void)spawn_task(executor, "console-session",
                   drain_console_outbox(BudgetedReceiver(queue, nullptr)));
  return Registration{*reserved, std::move(queue),
                      std::make_unique<CloseSignalReceiver>(std::move(control_receiver))};
}

std::expected<std::shared_ptr<ConsoleSession>, SessionRegistryError>
ConsoleSession::start(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<SessionRegistry> registry, const std::string& name,
                      std::uint8_t link_speed, std::shared_ptr<ConsoleChannelFeed> feed) {
  auto registered = register_console(executor, *registry, name, link_speed);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  std::shared_ptr<ConsoleSession> session(new ConsoleSession());
  session->executor_ = executor;
  session->registry_ = std::move(registry);
  session->feed_ = std::move(feed);
  session->current_ = std::move(*registered);
  return session;
}

ConsoleSession::~ConsoleSession() { stop(); }

SessionHandle ConsoleSession::handle() const {
  const std::lock_guard lock(mutex_);
  return current_.handle;
}

void ConsoleSession::activate(const SessionHandle& handle) const {
  if (activate_ && !activate_(handle)) {
    DiagnosticLine("KESTRUM_CONSOLE_CHANNEL_DEGRADED activate")
        .field("error", "session index refused")
        .emit();
  }
}

void ConsoleSession::install_activation(ConsoleActivation activate_with) {
  const std::lock_guard lock(mutex_);
  activate_ = std::move(activate_with);
  activate(current_.handle);
}

std::expected<void, SessionRegistryError> ConsoleSession::rename(const std::string& name,
                                                                 std::uint8_t link_speed) {
  const std::lock_guard lock(mutex_);
  auto registered = register_console(executor_, *registry_, name, link_speed);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  activate(registered->handle);
  Registration old = std::exchange(current_, std::move(*registered));
  (void)registry_->end_session(old.handle, true);
  if (old.queue) {
    old.queue->close();
  }
  return {};
}

void ConsoleSession::console_renamed(const std::string& name, std::uint8_t speed) {
  if (!rename(name, speed)) {
    DiagnosticLine("KESTRUM_CONSOLE_DEGRADED")
        .field("error_id", "console-rename-not-registered")
        .emit();
  }
}

void ConsoleSession::stop() noexcept {
  const std::lock_guard lock(mutex_);
  if (current_.queue) {
    current_.queue->close();
  }
}

} // namespace kestrum
