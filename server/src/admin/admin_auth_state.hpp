#pragma once

// The state the administration sign-in routes and the authentication middleware share
// (admin_sign_in_routes.hpp, admin_auth_middleware.hpp), the per-address sign-in
// attempt limiter, and the three refusals they answer with.
//
// One AdminAuthState per administration server, created by auth_router and shared by
// every request; its members are shared handles with their own locks, so the record
// itself is never locked. Nothing in it is persisted: a restart signs everybody out and
// forgets the counted attempts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_router.hpp"
#include "admin/admin_session_store.hpp"
#include "admin_https/admin_https_runtime.hpp"
#include "async/async_semaphore.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// Sign-in attempts per peer address: three within 300 s of the last counted one; the
// fourth is refused without a credential check and does not move the window. A
// successful sign-in forgets the address. At most 1024 addresses are tracked; while the
// table is full a new address is refused, except a loopback peer (127/8, ::1), which is
// tracked anyway so the administrator's own machine is never locked out by others.
// Entries are purged on every counted attempt. Thread-safe.
class LoginAttemptLimiter {
public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::uint64_t kAttempts = 3;
  static constexpr std::chrono::seconds kWindow{300};

  explicit LoginAttemptLimiter(AdminClock clock = steady_admin_clock());

  // Counts one attempt of `address`; false when it is refused.
  [[nodiscard]] bool record_attempt(const boost::asio::ip::address& address);
  void forget(const boost::asio::ip::address& address);

private:
  struct Entry {
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point expiry;
  };
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
  };

  AdminClock clock_;
  std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, Entry, AddressHash> entries_;
};

struct AdminMiddlewareLimits {
  std::uint64_t permits = 4; // credential re-checks at once; more answer 503
  std::chrono::seconds revalidation{2};
};

// What the sign-in routes and the middleware reach beyond their own state.
struct AdminAuthServices {
  Database db;
  BlockingPool* pool = nullptr;
  std::shared_ptr<const AdminAccessState> access;
  // Names served over TLS with a usable certificate; null: none.
  std::shared_ptr<const AdminTlsHostNames> tls_host_names;
};

struct AdminAuthState : AdminAuthServices {
  AsyncSemaphore middleware_permits;
  std::chrono::seconds revalidation{2};
  std::shared_ptr<AdminSessionStore> sessions;
  std::shared_ptr<LoginAttemptLimiter> limiter;
  AsyncSemaphore login_permits; // password checks at once (2); more wait
  AdminClock clock;
};

// What builds an AdminAuthState; the limits default to the server's.
struct AdminAuthInputs {
  AdminAuthServices services;
  AdminSessionLimits sessions;
  AdminMiddlewareLimits middleware;
  AdminClock clock = steady_admin_clock();
};

[[nodiscard]] std::shared_ptr<AdminAuthState> make_admin_auth_state(AdminAuthInputs inputs);

// The request's peer; none when the connection gave none.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint>
peer_address_of_request(const AdminRequest& request);

// The TLS host names now, over TLS; none otherwise.
[[nodiscard]] std::optional<std::vector<std::string>>
tls_host_names_for(const AdminAuthState& state, bool over_tls);

// 127/8, or exactly ::1 (an IPv4-mapped ::ffff:127.x is not).
[[nodiscard]] bool is_loopback_peer(const boost::asio::ip::address& address) noexcept;
// Whether the exposure lets `address` reach the sign-in: loopback peers only, local
// network addresses, or everybody.
[[nodiscard]] bool peer_within_exposure(AdminExposure exposure,
                                        const boost::asio::ip::address& address);

// 401 "admin_authentication_required", 503 "admin_authentication_unavailable", 403
// "admin_request_forbidden".
[[nodiscard]] AdminResponse authentication_required_response();
[[nodiscard]] AdminResponse authentication_unavailable_response();
[[nodiscard]] AdminResponse forbidden_response();

// The two header checks a script meets first, which refuse with the same code: the
// answer's "detail" says which header to mend.
enum class ForbiddenHeader : std::uint8_t {
  Origin,           // missing, or not naming this listener
  AntiForgeryToken, // x-kestrum-csrf missing, or not this session's token
};
// 403 {"detail":<the header's fixed English sentence>,"error":"admin_request_forbidden"}.
[[nodiscard]] AdminResponse forbidden_response(ForbiddenHeader header);

} // namespace kestrum
