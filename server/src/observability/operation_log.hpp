#pragma once

// The operation log: the server's record of what happened, as events handed to the
// log's sinks. So far it records audit actions (`record_audit`) and refused logins
// (`record`).
//
// `OperationLog` is a shared handle: copies are cheap and record into the same log.
// Recorders hold it as an optional value and skip recording when they have none (the
// service runs without a log when it could not be started). Recording is synchronous
// and short and may be called from any thread or task at once.
//
// An audit event does not write an `audit_events` row: callers that need one call
// `insert_audit_event` (persistence/audit_events.hpp) themselves.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/network_address.hpp"
#include "persistence/audit_events.hpp"

namespace kestrum {

// The inputs of one "audit.recorded" event.
struct AuditRecorded {
  std::string actor;
  AuditAction action = AuditAction::AdminAccessUpdate;
  std::string target;
  AuditOutcome outcome = AuditOutcome::Success;
  // The on/off value of a switch that the action changed; none when it changed none.
  std::optional<bool> state;

  friend bool operator==(const AuditRecorded&, const AuditRecorded&) = default;
};

// The inputs of one "login.rejected" event: the fields `username`, `client`, `ip` and
// `reason` (the reason word of the login's refusal code).
struct LoginRejected {
  std::string username;
  std::string client;
  IpAddress address;
  std::string_view reason; // a fixed reason word

  friend bool operator==(const LoginRejected&, const LoginRejected&) = default;
};

// Where the log hands its events. Implementations must be thread-safe: the log calls
// them from every recording thread without a lock of its own.
class OperationEventSink {
public:
  virtual ~OperationEventSink() = default;
  // False when the event could not be taken; it is then lost.
  [[nodiscard]] virtual bool publish(const AuditRecorded& event) = 0;
  // A sink that does not keep login events refuses them.
  [[nodiscard]] virtual bool publish(const LoginRejected& /*event*/) { return false; }
};

class OperationLog {
public:
  // A log over `sink`, which must not be null (std::invalid_argument otherwise).
  explicit OperationLog(std::shared_ptr<OperationEventSink> sink);

  // Records an "audit.recorded" event of `action` by `actor` on `target`. True when it was
  // recorded; when it was not, writes "KESTRUM_OPERATION_LOG_DEGRADED event=audit.recorded
  // action=<action name>" and answers false. The caller's action is not undone.
  [[nodiscard]] bool record_audit(std::string_view actor, AuditAction action,
                                  std::string_view target, AuditOutcome outcome,
                                  std::optional<bool> state) const;

  // Records a "login.rejected" event. True when it was recorded; the caller reports a
  // refusal itself.
  [[nodiscard]] bool record(const LoginRejected& event) const;

private:
  std::shared_ptr<OperationEventSink> sink_;
};

} // namespace kestrum
