#pragma once

// SessionLifecycleSink: where the session registry hands logins, logouts and delegated
// data-port and link-speed changes to the server links. The service start installs one
// sink (the producing side of the bounded lifecycle queue, lifecycle_queue.hpp); without
// one the registry announces nothing.
//
// Capacity is reserved before a change is made: `try_reserve` never waits and answers a
// permit for one queue place, or null when the queue is full or its consumer is gone
// (the registry then refuses the change with LifecycleBackpressure). A permit carries
// exactly one event: each of its three operations is called at most once, and the
// holder drops the permit afterwards. Destroying a permit that sent nothing returns its
// place. Sending through a permit cannot fail and never waits. `try_reserve` may be
// called under the registry's locks. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/one_shot.hpp"
#include "core/network_address.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// The moment a committed login's announcement is on the links. A linked server drops what
// a user sends while it does not know the user yet (it cannot tell the sender from one
// forged over the link), and the announcement goes out through this queue, behind the
// logins and logouts before it, while what the user sends goes straight to a link's
// outbox. So the login carries a sender that the consumer of the queue answers once the
// user's record is queued on every link (or once no link is to be told, or the
// announcement failed), and the session routes none of its frames before that: they then
// follow the announcement in every link's outbox, whatever path they take. The order is
// kept where it is made, once per login: a look on every private message for an
// announcement still due would sit on the hot path and miss the other paths, and a
// receiving server holding messages of unknown senders would ask it of every peer,
// older ones included. Dropping the sender unsent (no queue installed, its consumer gone,
// the item discarded) answers the same way, so the session never waits for a queue that
// will not answer. While no link session or guild peer was ever there, the commit makes
// no sender (SessionRegistry::note_announcement_peers): a peer that comes later takes the
// user in its snapshot, and the login waits for nothing.
struct LoginAnnounced {};

// The sending end of one login's LoginAnnounced. Copies share it: the first `announce`
// answers, and so does the end of the last copy. Empty: nobody waits. `announce` is
// called from one thread at a time.
class LoginAnnouncement {
public:
  LoginAnnouncement() = default;
  explicit LoginAnnouncement(OneShotSender<LoginAnnounced> sender)
      : sender_(std::make_shared<OneShotSender<LoginAnnounced>>(std::move(sender))) {}

  void announce() const {
    if (sender_) {
      (void)sender_->send(LoginAnnounced{});
    }
  }

private:
  std::shared_ptr<OneShotSender<LoginAnnounced>> sender_;
};

// What the registry tells about a terminal that logged in or out: the session's
// identity as its record holds it, and the caller's figures.
struct SessionPresence {
  SessionHandle handle;
  SessionIdentity identity;
  IpAddress address;
  std::string username_key;               // a logout's key; not kept for a login
  std::uint8_t outcome = 1;               // as the registry reports the change
  bool terminal_flag = false;             // login: first terminal; logout: last terminal
  std::vector<std::string> channel_names; // a logout's channels; discarded for a login
  std::uint8_t close_code = SessionEntry::kNoCloseCode;
  LoginAnnouncement announced{}; // a login's; empty for a logout
  bool yielded = false;          // a logout's: SessionLogoutEvent::yielded
};

// A committed login. `unix_time` is stamped by the permit.
struct SessionLoginEvent {
  SessionHandle handle;
  SessionIdentity identity;
  IpAddress address;
  std::uint8_t outcome = 1;
  bool first_terminal = false; // the user had no other committed terminal
  std::uint8_t close_code = SessionEntry::kNoCloseCode;
  std::uint64_t unix_time = 0;
  // Announced once the user's record is on the links (LoginAnnounced).
  LoginAnnouncement announced{};
};

// An ended terminal.
struct SessionLogoutEvent {
  SessionHandle handle;
  SessionIdentity identity;
  IpAddress address;
  std::string username_key;
  std::uint8_t outcome = 0;
  bool last_terminal = false; // no committed terminal of the user is left
  std::vector<std::string> channel_names;
  std::uint8_t close_code = SessionEntry::kNoCloseCode;
  std::uint64_t unix_time = 0;
  // The terminal gave its name up to a login of the same user on a linked server, who
  // keeps it: the other servers never took this terminal for the user's.
  bool yielded = false;
};

// The registry's completion slot of a delegated change: the consumer of the queue writes
// the outcome into it. Defined with the registry's delegated changes; the sink only
// carries the reference.
class LifecycleCompletionSlot;

// A delegated change applies to every terminal of a user (by username key) or to one
// session.
using LifecycleTarget = std::variant<std::string, SessionHandle>;

// A data-port change: the consumer applies it (as the acting session when one is
// named, which must then be Admin or above) and completes the slot.
struct DataPortChangeRequest {
  LifecycleTarget target;
  std::string user_name;
  std::string port_text; // the new port as the link message carries it
  std::optional<SessionHandle> actor;
  std::optional<std::uint16_t> expected_port; // changed only from this port
  std::uint16_t port = 0;
  std::shared_ptr<LifecycleCompletionSlot> completion;
};

// A link-speed change, applied like a data-port change (an acting session must be
// Moderator or above).
struct LinkSpeedChangeRequest {
  LifecycleTarget target;
  std::string user_name;
  bool by_session = false;
  std::uint8_t link_speed = 0;
  std::optional<SessionHandle> actor;
  std::shared_ptr<LifecycleCompletionSlot> completion;
};

using SessionLifecycleEvent = std::variant<SessionLoginEvent, SessionLogoutEvent,
                                           DataPortChangeRequest, LinkSpeedChangeRequest>;

// The event a presence hand-over queues at `unix_time`: a login keeps the identity, the
// outcome, the first-terminal flag and the announcement's sender and drops the key and
// the channel list; a logout keeps everything but the sender.
[[nodiscard]] SessionLifecycleEvent presence_event(SessionPresence presence, bool logged_in,
                                                   std::uint64_t unix_time);

// The system clock in whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t lifecycle_unix_seconds() noexcept;

class LifecyclePermit {
public:
  // Returns the place when nothing was sent.
  virtual ~LifecyclePermit() = default;
  // Queues the login (`logged_in`) or logout, stamped with the current Unix time.
  virtual void send_presence(SessionPresence presence, bool logged_in) = 0;
  virtual void send_data_port_change(DataPortChangeRequest request) = 0;
  virtual void send_link_speed_change(LinkSpeedChangeRequest request) = 0;
};

class SessionLifecycleSink {
public:
  virtual ~SessionLifecycleSink() = default;
  // One place, or null when none is free; never waits.
  [[nodiscard]] virtual std::unique_ptr<LifecyclePermit> try_reserve() = 0;
};

} // namespace kestrum
