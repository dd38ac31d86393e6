/*
 * Builds the state that the administration's authentication code shares, and holds the small rules
 * it applies to peers and answers. make_admin_auth_state wires one clock into the session store,
 * the login limiter and the state itself, so they measure time alike. The limiter guards its table
 * with a mutex and drops expired entries on each recorded attempt, so it needs no timer.
 */
#include "admin/admin_auth_state.hpp"

#include <utility>

#include "core/asio_ip_address.hpp"
#include "core/network_address.hpp"

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;

// A permit count that AsyncSemaphore rejects is treated as a programming error and thrown, so no
// state is built with it.
AsyncSemaphore semaphore_of(std::uint64_t permits) {
  auto created = AsyncSemaphore::create(permits);
  if (!created) {
    throw std::logic_error("administration permit count out of range");
  }
  return std::move(*created);
}

} // namespace

LoginAttemptLimiter::LoginAttemptLimiter(AdminClock clock) : clock_(std::move(clock)) {
  entries_.reserve(kCapacity);
}

std::size_t
LoginAttemptLimiter::AddressHash::operator()(const ip::address& address) const noexcept {
  return std::hash<ip::address>{}(address);
}

// Each counted attempt renews the expiry, but a refused one does not: an address at kAttempts is
// free again kWindow after its last counted attempt, however often it tries meanwhile.
bool LoginAttemptLimiter::record_attempt(const ip::address& address) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Expired entries go first, so that neither the count nor the capacity test below sees them.
  std::erase_if(entries_, [now](const auto& item) { return item.second.expiry <= now; });
  const auto found = entries_.find(address);
  if (found != entries_.end()) {
    if (found->second.count >= kAttempts) {
      return false;
    }
    ++found->second.count;
    found->second.expiry = now + kWindow;
    return true;
  }
  // A full table turns new addresses away instead of evicting live counts. Loopback is still
  // entered, so remote peers filling the table cannot lock out the machine itself.
  if (entries_.size() >= kCapacity && !is_loopback_peer(address)) {
    return false;
  }
  entries_.emplace(address, Entry{1, now + kWindow});
  return true;
}

void LoginAttemptLimiter::forget(const ip::address& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

std::shared_ptr<AdminAuthState> make_admin_auth_state(AdminAuthInputs inputs) {
  auto state = std::make_shared<AdminAuthState>(AdminAuthState{
      inputs.services, semaphore_of(inputs.middleware.permits), inputs.middleware.revalidation,
      std::make_shared<AdminSessionStore>(inputs.services.db.auth_revision_clock(), inputs.sessions,
                                          inputs.clock),
      std::make_shared<LoginAttemptLimiter>(inputs.clock), semaphore_of(2), inputs.clock});
  return state;
}

// Port 0 on the unspecified address is what a default-constructed endpoint holds; it is read as
// "peer unknown", which authenticate_admin_request refuses.
std::optional<ip::tcp::endpoint> peer_address_of_request(const AdminRequest& request) {
  const ip::tcp::endpoint& remote = request.peer.remote;
  if (remote.port() == 0 && remote.address().is_unspecified()) {
    return std::nullopt;
  }
  return remote;
}

std::optional<std::vector<std::string>> tls_host_names_for(const AdminAuthState& state,
                                                           bool over_tls) {
  if (!over_tls) {
    return std::nullopt;
  }
  // Still TLS, so the result is an empty list; nullopt would make origin_matches_listener expect
  // "http".
  if (!state.tls_host_names) {
    return std::vector<std::string>{};
  }
  return state.tls_host_names->snapshot();
}

bool is_loopback_peer(const ip::address& address) noexcept {
  if (address.is_v4()) {
    return address.to_v4().to_bytes()[0] == 127;
  }
  return address.to_v6() == ip::address_v6::loopback();
}

bool peer_within_exposure(AdminExposure exposure, const ip::address& address) {
  switch (exposure) {
  case AdminExposure::Loopback:
    return is_loopback_peer(address);
  case AdminExposure::Lan:
    return is_local_network_address(ip_address_of(address));
  case AdminExposure::External:
    return true;
  }
  // Reached only by a value outside the enumeration, which admits nobody.
  return false;
}

AdminResponse authentication_required_response() {
  return AdminResponse::error(401, "admin_authentication_required");
}

AdminResponse authentication_unavailable_response() {
  return AdminResponse::error(503, "admin_authentication_unavailable");
}

AdminResponse forbidden_response() {
  return AdminResponse::error(403, "admin_request_forbidden");
}

AdminResponse forbidden_response(ForbiddenHeader header) {
  // Fixed texts without characters JSON escapes, so the body is written as it stands.
  switch (header) {
  case ForbiddenHeader::Origin:
    return AdminResponse::json(
        403, R"({"detail":"the Origin header is missing or does not name this listener",)"
             R"("error":"admin_request_forbidden"})");
  case ForbiddenHeader::AntiForgeryToken:
    return AdminResponse::json(
        403, R"({"detail":"the x-kestrum-csrf header is missing or is not this session's token",)"
             R"("error":"admin_request_forbidden"})");
  }
  return forbidden_response();
}

} // namespace kestrum
