#pragma once

// The console session: the server's own user on the network (level Console, client text
// "Console", the configured console name and link speed, no connection). The service
// start registers it in the session registry like a login, so the console user is
// online from the start and no client can take its name.
//
// Whatever the server delivers to the console user lands in the session's outbox, a
// queue of 64 messages; the session's receive task takes every message out and answers a
// connection check at once, so producers never wait on the console. Each frame of a
// batch is published on the console channel feed when it is channel traffic
// (console_frame_events.hpp), and a ping (751) is answered: a task of its own runs, as
// the console user, the pong command to the pinger through the registered session
// runtime, so the pinger gets a 752 carrying the console name and the ping's further
// text. A pong the runtime fails writes
// "KESTRUM_CONSOLE_PONG_DEGRADED error_id=runtime". Other kinds of message are dropped.
//
// Pings need the running service: once everything else is built, the start hands the
// session the service's session runtime record, with which every session event runs
// (give_runtime, which keeps the first record it gets); pings that come earlier are not
// answered. The record refers back to this session (through the settings control), so
// stop() releases it: the shutdown must stop the session, or neither is freed.
//
// An apply that changes only the console speed (ConsoleRenameSink) changes the link
// speed of the console's registry entry; an entry the registry cannot find writes
// "KESTRUM_CONSOLE_DEGRADED error_id=console-speed-not-registered".
//
// When an apply changes the console user name (ConsoleRenameSink), the session registers
// a complete new console session under the new name first; only then does it take the
// old registration out of its channels (their members see it part), end it and its task.
// A new name the registry refuses (a user of that name is online) writes
// "KESTRUM_CONSOLE_DEGRADED error_id=console-rename-not-registered" and the console stays
// under its old name; the console settings page asks `can_take` before it saves, so
// only a login that takes the name in between comes to that. A name that differs from
// the current one only in letter case has the same registry key: the old registration
// ends first and the new one follows; should the key be taken in that instant, the
// console registers its old name again.
//
// Thread-safe: renames and speed changes are serialised; stop() may be called from any
// thread, more than once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "service/console_channel_feed.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry_error.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

class SessionRegistry;
struct SessionRuntime;
struct ConsoleServiceSlot;

// The number of messages the console session's outbox holds.
inline constexpr std::size_t kConsoleOutboxMessages = 64;

// Gives a newly registered console session its place beside the other sessions (the
// channel index); false when refused.
using ConsoleActivation = std::function<bool(const SessionHandle&)>;
// Takes an ending console registration out of its channels and tells their members.
using ConsoleDeparture = std::function<void(const SessionHandle&)>;

class ConsoleSession final : public ConsoleRenameSink {
public:
  // Reserves and commits `name` under a fresh session id and spawns the receive task on
  // `executor`. Errors: the registry's, when the name cannot be reserved (a session of
  // that name is online) or committed; nothing stays registered then.
  [[nodiscard]] static std::expected<std::shared_ptr<ConsoleSession>, SessionRegistryError>
  start(const boost::asio::any_io_executor& executor, std::shared_ptr<SessionRegistry> registry,
        const std::string& name, std::uint8_t link_speed, std::shared_ptr<ConsoleChannelFeed> feed);

  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;
  ~ConsoleSession() override;

  [[nodiscard]] SessionHandle handle() const;
  [[nodiscard]] const std::shared_ptr<ConsoleChannelFeed>& feed() const noexcept { return feed_; }

  // Runs `activate` for the current registration and for every later one after a rename
  // ("KESTRUM_CONSOLE_CHANNEL_DEGRADED activate error=" when it refuses).
  void install_activation(ConsoleActivation activate);
  // Runs `depart` for every registration a rename ends.
  void install_departure(ConsoleDeparture depart);

  // Whether a rename to `name` would find its registry key free: nobody holds it (online
  // or logging in), or it is the console's own key.
  [[nodiscard]] bool can_take(const std::string& name) const;

  // Moves the console user to `name` (see above); the registry's error when refused.
  [[nodiscard]] std::expected<void, SessionRegistryError> rename(const std::string& name,
                                                                 std::uint8_t link_speed);
  void console_renamed(const std::string& name, std::uint8_t speed) override;

  // Sets the link speed of the console's registry entry; false when the registry does not
  // find the entry (an unchanged speed is no failure).
  [[nodiscard]] bool set_speed(std::uint8_t link_speed);
  void console_speed_changed(std::uint8_t speed) override;

  // The late slot: the running service's session runtime record, with which pings are
  // answered (a null record: they fail). Only the first record given is kept; stop()
  // empties the slot for good.
  void give_runtime(std::shared_ptr<const SessionRuntime> runtime);
  [[nodiscard]] bool has_runtime() const;

  // Closes the outbox, so that the receive task ends once it has taken what was queued,
  // and releases the runtime record.
  void stop() noexcept;

private:
  // One registration: its handle, its outbox and the receiver of its close signal.
  struct Registration {
    SessionHandle handle;
    std::string name;
    std::shared_ptr<OutboxQueue> queue;
    std::unique_ptr<CloseSignalReceiver> control;
  };
  ConsoleSession() = default;
  [[nodiscard]] static std::expected<Registration, SessionRegistryError>
  register_console(const boost::asio::any_io_executor& executor, SessionRegistry& registry,
                   const std::string& name, std::uint8_t link_speed,
                   const std::shared_ptr<ConsoleChannelFeed>& feed,
                   const std::shared_ptr<ConsoleServiceSlot>& service_slot);
  void activate(const SessionHandle& handle) const;
  // Takes `old` out of its channels, ends its registry entry and its task.
  void retire(const Registration& old) const;
  [[nodiscard]] std::expected<void, SessionRegistryError> recase(const std::string& name,
                                                                 std::uint8_t link_speed);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<ConsoleChannelFeed> feed_;
  // Shared with the receive tasks of every registration.
  std::shared_ptr<ConsoleServiceSlot> service_slot_;
  mutable std::mutex mutex_;
  Registration current_;
  ConsoleActivation activate_;
  ConsoleDeparture depart_;
};

} // namespace kestrum
