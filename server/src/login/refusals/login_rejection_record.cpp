#include "login/refusals/login_rejection_record.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

LoginRejectionRecord::LoginRejectionRecord(std::string username, std::string client,
                                           IpAddress address,
                                           OperationEventRecorder recorder)
    : username_(std::move(username)), client_(std::move(client)),
      recorder_(std::move(recorder)), address_(address) {}

LoginRejectionRecord::LoginRejectionRecord(LoginRejectionRecord&& other) noexcept
    : username_(std::move(other.username_)), client_(std::move(other.client_)),
      recorder_(std::move(other.recorder_)), address_(other.address_),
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
    record_operation_event(recorder_, LoginRejected{
                                          .username = std::exchange(username_, {}),
                                          .client = std::exchange(client_, {}),
                                          .address = address_,
                                          .reason_code = static_cast<std::uint8_t>(*reason_),
                                      });
  } catch (...) {
    // A release runs in destructors and must not throw; out of memory loses the record.
  }
}

} // namespace kestrum
