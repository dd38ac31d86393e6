#pragma once

// The answer to one login: the item of a session's login-outcome queue, a bounded queue
// of capacity 1 that the session creates and whose sending end travels with its login
// request to the registered session runtime. The runtime answers once; the session reads
// one item, or learns that every sender is gone without an answer.
//
// The login side calls this queue its session request queue and names its items by
// activation, completion and refusal; they are the same items: an accepted outcome is
// the activated (and finished) login, a refusal the refused one.
//
// Refusal reasons (LoginRefusal) are the payload of RegisteredLoginRejected. The login
// side ends each refusal with one of them (its number is the login event's end code).
//
// Thread-safe: the queue is shared by the session and the runtime; an outcome is moved
// from one to the other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/wake_bell.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_lifecycle_sink.hpp"
#include "registry/session_registry_end.hpp"
#include "runtime/session_error.hpp"
#include "runtime/share_settle_records.hpp"

namespace kestrum {

using LoginRefusal = RegisteredLoginRejection;

// The share session a login opened; owned by the share service.
class ShareSession;

// An accepted login. `guard` ends the session in the registry when released, and
// `share_activity` its share activity entry; the session keeps both until its close.
// `greeting` is a block of encoded frames written before the session counts as logged in.
struct AcceptedLoginOutcome {
  SessionCleanupGuard guard;
  SessionIdentity identity; // as committed in the registry; `name` is the user name
  std::shared_ptr<ShareSession> share_session; // may be null
  std::string greeting;
  bool login_notice_wanted = true; // false: the login notice is not sent to this login
  // Ends the session's share activity entry; the session keeps it until its close.
  ShareActivityGuard share_activity;
  // Answered once the links have the user's record (LoginAnnounced): the session counts
  // as logged in, and routes its first frame, only then. None: nothing to wait for.
  std::optional<OneShotReceiver<LoginAnnounced>> link_announcement{};
};

struct RefusedLoginOutcome {
  LoginRefusal reason = LoginRefusal::InvalidLogin;
  std::string reply; // encoded frames written before the close; empty: a plain refusal
};

// Refused first: the queue machinery needs a default value (never sent).
using LoginOutcome = std::variant<RefusedLoginOutcome, AcceptedLoginOutcome>;

namespace login_outcome_detail {
struct Queue;
} // namespace login_outcome_detail

// Watches whether the session that is waiting for a login's outcome still exists: the
// session drops its receiving end when it goes away (its connection closed), and work
// of the login that waits for something else (a ghost probe) stops waiting then. A
// watch is not a sender: holding one never keeps the session from reading "no answer".
// Cheap to copy; thread-safe.
class LoginConnectionWatch {
public:
  LoginConnectionWatch() = default; // of no session: never closes

  // Whether the session's receiving end is gone.
  [[nodiscard]] bool closed() const;
  // Completes once the receiving end is gone (at once when it already is); a watch of
  // no session never completes. A cancelled wait throws operation_aborted, like any
  // awaited Asio operation.
  [[nodiscard]] boost::asio::awaitable<void> wait_closed() const;

private:
  friend class LoginOutcomeSender;
  explicit LoginConnectionWatch(std::shared_ptr<login_outcome_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<login_outcome_detail::Queue> queue_;
};

// The runtime's end. Copies share the queue; once the last copy is gone without an
// answer, the session reads "no answer". Thread-safe.
class LoginOutcomeSender {
public:
  LoginOutcomeSender() = default; // of no queue: every send fails
  LoginOutcomeSender(const LoginOutcomeSender& other);
  LoginOutcomeSender& operator=(const LoginOutcomeSender& other);
  LoginOutcomeSender(LoginOutcomeSender&& other) noexcept = default;
  LoginOutcomeSender& operator=(LoginOutcomeSender&& other) noexcept;
  ~LoginOutcomeSender();

  // Queues the answer without waiting; false (the outcome dropped) when the queue
  // already holds one, the session is gone, or this sender has no queue.
  [[nodiscard]] bool try_send(LoginOutcome outcome) const;

  // A watch of the session's receiving end (a watch of no session for a sender of no
  // queue).
  [[nodiscard]] LoginConnectionWatch connection_watch() const {
    return LoginConnectionWatch(queue_);
  }

private:
  friend struct LoginOutcomeChannel;
  explicit LoginOutcomeSender(std::shared_ptr<login_outcome_detail::Queue> queue);
  void drop() noexcept;
  std::shared_ptr<login_outcome_detail::Queue> queue_;
};

// The session's end. Dropping it closes the queue: later sends fail.
class LoginOutcomeReceiver {
public:
  LoginOutcomeReceiver(LoginOutcomeReceiver&&) noexcept = default;
  LoginOutcomeReceiver& operator=(LoginOutcomeReceiver&& other) noexcept;
  LoginOutcomeReceiver(const LoginOutcomeReceiver&) = delete;
  LoginOutcomeReceiver& operator=(const LoginOutcomeReceiver&) = delete;
  ~LoginOutcomeReceiver();

  // The answer, waiting for it; none once every sender is gone without one. An answer
  // sent before the last sender went is still handed out.
  [[nodiscard]] boost::asio::awaitable<std::optional<LoginOutcome>> recv();

  // For a session that waits on several sources: `bell` is rung when the answer comes
  // and when the last sender goes. try_recv looks without waiting: Value moves the
  // answer into `out`; Dropped means every sender is gone without one.
  enum class Look : std::uint8_t { Pending, Value, Dropped };
  void attach(std::shared_ptr<WakeBell> bell);
  [[nodiscard]] Look try_recv(std::optional<LoginOutcome>& out);

private:
  friend struct LoginOutcomeChannel;
  explicit LoginOutcomeReceiver(std::shared_ptr<login_outcome_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<login_outcome_detail::Queue> queue_;
};

struct LoginOutcomeChannel {
  LoginOutcomeSender sender;
  LoginOutcomeReceiver receiver;
  [[nodiscard]] static LoginOutcomeChannel create(const boost::asio::any_io_executor& executor);
};

} // namespace kestrum
