/*
 * Ties a reserved nickname to one owner at a time: moving the guard hands the duty on, committing
 * drops it, and otherwise release or destruction ends the registry entry. The flow's constructor
 * takes over the request and derives its starting state from it.
 */
#include "login/flow/login_flow.hpp"

#include <utility>

#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

NicknameReservation::NicknameReservation(std::shared_ptr<SessionRegistry> registry,
                                         SessionHandle handle)
    : registry_(std::move(registry)), handle_(handle) {}

NicknameReservation::NicknameReservation(NicknameReservation&& other) noexcept
    : registry_(std::move(other.registry_)), handle_(std::exchange(other.handle_, std::nullopt)) {}

NicknameReservation& NicknameReservation::operator=(NicknameReservation&& other) noexcept {
  if (this != &other) {
    // Ends this guard's own reservation first; overwriting the handle would leave that entry in
    // the registry with no owner.
    release();
    registry_ = std::move(other.registry_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

NicknameReservation::~NicknameReservation() {
  release();
}

SessionHandle NicknameReservation::mark_committed() {
  SessionHandle handle = *handle_;
  handle_.reset();
  return handle;
}

void NicknameReservation::release() noexcept {
  if (!handle_) {
    return;
  }
  const SessionHandle handle = *std::exchange(handle_, std::nullopt);
  if (!registry_) {
    return;
  }
  try {
    // A reservation has no record: nothing to announce, nothing to settle.
    (void)registry_->end_session(handle, false);
  } catch (...) {
  }
}

// Members initialise in declaration order, `request` first, so the others read `*request`; `login`
// is already empty by then.
LoginFlow::LoginFlow(const SessionRuntime& runtime, std::unique_ptr<LoginRequest> login)
    : request(std::move(login)), trace(*request, runtime.operation_events),
      address(login_peer_address(*request)), level(request->settings.unregistered_level) {}

} // namespace kestrum
