#pragma once

// The console session: the server's own user on the network (level Console, client text
// "Console", the configured console name and link speed, no connection). The service
// start registers it in the session registry like a login, so the console user is
// online from the start and no client can take its name.
//
// Whatever the server delivers to the console user lands in the session's outbox, a
// queue of 64 messages; the session's receive task takes every message out and fires the
// completion signals they carry, so producers never wait on the console. Until the web
// console's live views read it, the frames themselves are dropped there; the console
// channel feed the session holds is where they will be published.
//
// Thread-safe: stop() may be called from any thread, more than once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "admin/console_channel_feed.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry_error.hpp"

namespace kestrum {

class SessionRegistry;

// The number of messages the console session's outbox holds.
inline constexpr std::size_t kConsoleOutboxMessages = 64;

class ConsoleSession {
public:
  // Reserves and commits `name` under a fresh session id and spawns the receive task on
  // `executor`. Errors: the registry's, when the name cannot be reserved (a session of
  // that name is online) or committed; nothing stays registered then.
  [[nodiscard]] static std::expected<std::shared_ptr<ConsoleSession>, SessionRegistryError>
  start(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionRegistry> registry,
        const std::string& name, std::uint8_t link_speed, std::shared_ptr<ConsoleChannelFeed> feed);

  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
  ~ConsoleSession();

  [[nodiscard]] const SessionHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] const std::shared_ptr<ConsoleChannelFeed>& feed() const noexcept { return feed_; }

  // Closes the outbox, so that the receive task ends once it has taken what was queued.
  void stop() noexcept;

private:
  ConsoleSession() = default;

  SessionHandle handle_;
  std::shared_ptr<ConsoleChannelFeed> feed_;
  std::shared_ptr<OutboxQueue> queue_;
  std::unique_ptr<CloseSignalReceiver> control_;
};

} // namespace kestrum
