#pragma once

// LoginRejectionRecord: the pending record of one login attempt. The login path makes it
// armed when the attempt starts, sets the reason of each refusal (the last one counts)
// and disarms it when the login is accepted. Its release runs when it goes out of scope,
// however the login task ends (also when the task is dropped at an await point):
//
// - disarmed: nothing;
// - armed without a reason: writes
//     KESTRUM_LOGIN_REJECTION_UNCLASSIFIED user=<username> ip=<address>
//   (nothing after "user=" for an empty name) and takes the reason "other";
// - armed, with a recorder: records a "login.rejected" event with the user name, the
//   client text, the address and the reason; when the recorder refuses it, writes
//   "KESTRUM_OPERATION_LOG_DEGRADED event=login.rejected".
//
// The release never fails. Move-only: a moved-from record is disarmed. Not thread-safe;
// it belongs to the login task.

#include <optional>
#include <string>

#include "core/network_address.hpp"
#include "login/refusals/login_abort.hpp"
#include "observability/operation_event_kind.hpp"

namespace kestrum {

class LoginRejectionRecord {
public:
  // An armed record without a reason.
  LoginRejectionRecord(std::string username, std::string client, IpAddress address,
                       OperationEventRecorder recorder);
  LoginRejectionRecord(LoginRejectionRecord&& other) noexcept;
  LoginRejectionRecord& operator=(LoginRejectionRecord&&) = delete;
  LoginRejectionRecord(const LoginRejectionRecord&) = delete;
  LoginRejectionRecord& operator=(const LoginRejectionRecord&) = delete;
  ~LoginRejectionRecord();

  void set_reason(LoginAbortReason reason) noexcept { reason_ = reason; }
  // The login was accepted: nothing is recorded.
  void disarm() noexcept { armed_ = false; }

  [[nodiscard]] bool armed() const noexcept { return armed_; }
  [[nodiscard]] std::optional<LoginAbortReason> reason() const noexcept { return reason_; }

private:
  void release() noexcept;

  std::string username_;
  std::string client_;
  OperationEventRecorder recorder_;
  IpAddress address_;
  bool armed_ = true;
  std::optional<LoginAbortReason> reason_; // none: not classified
};

} // namespace kestrum
