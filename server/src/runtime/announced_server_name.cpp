#include "runtime/announced_server_name.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "texts/login_welcome.hpp"

namespace kestrum {
namespace {

// Whether every session's greeting can carry `display` beside `server_name`.
bool greeting_carries(const std::string& server_name, const std::string& display,
                      std::size_t max_payload) {
  for (const bool utf8 : {false, true}) {
    if (!build_login_welcome_frames(server_name, display, utf8, max_payload)) {
      return false;
    }
  }
  return true;
}

} // namespace

AnnouncedServerName::AnnouncedServerName(std::string server_name, LockedCell<std::string> saved,
                                         std::size_t max_payload)
    : server_name_(std::move(server_name)), saved_(std::move(saved)), max_payload_(max_payload),
      announced_(server_name_) {}

std::string AnnouncedServerName::current() const {
  std::string saved = saved_.read();
  const std::lock_guard lock(mutex_);
  if (saved == seen_) {
    return announced_;
  }
  if (saved.empty() || greeting_carries(server_name_, saved, max_payload_)) {
    announced_ = saved.empty() ? server_name_ : saved;
  } else {
    DiagnosticLine("KESTRUM_SERVER_NAME_DEGRADED")
        .field("error_id", "display-name-unframed")
        .emit();
    announced_ = server_name_;
  }
  seen_ = std::move(saved);
  return announced_;
}

} // namespace kestrum
