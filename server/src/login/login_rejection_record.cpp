#include "login/login_rejection_record.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

LoginRejectionRecord::LoginRejectionRecord(std::string username, std::string client,
                                           IpAddress address,
                                           std::optional<OperationLog> operation_log)
    : username_(std::move(username)), client_(std::move(client)),
      operation_log_(std::move(operation_log)), address_(address) {}

LoginRejectionRecord::LoginRejectionRecord(LoginRejectionRecord&& other) noexcept
    : username_(std::move(other.username_)), client_(std::move(other.client_)),
      operation_log_(std::move(other.operation_log_)), address_(other.address_),
      armed_(std::exchange(other.armed_, false)), reason_(other.reason_) {}

LoginRejectionRecord::~LoginRejectionRecord() {
  release();
}

void LoginRejectionRecord::release() noexcept {
  if (!armed_) {
    return;
  }
  armed_ = false;
  try {
    if (!reason_) {
      DiagnosticLine("KESTRUM_LOGIN_REJECTION_UNCLASSIFIED")
          .field("user", username_)
          .field("ip", ip_address_text(address_))
          .emit();
      reason_ = LoginAbortReason::Other;
    }
    if (!operation_log_) {
      return;
    }
    const LoginRejected event{
        .username = std::exchange(username_, {}),
        .client = std::exchange(client_, {}),
        .address = address_,
        .reason = login_abort_reason_word(*reason_),
    };
    if (!operation_log_->record(event)) {
      DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", "login.rejected").emit();
    }
  } catch (...) {
    // A release runs in destructors and must not throw; out of memory loses the record.
  }
}

} // namespace kestrum
