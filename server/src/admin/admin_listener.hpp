#pragma once

// Where the administration web application listens, decided and bound before anything
// else of the server runs, and the bind-admin state lines that tell a launcher (resident
// mode, an installer, a test harness) the address of the page.
//
// The decision combines the serve options with the stored access policy, so that a page
// that may not be exposed is pulled back to the loopback address; a busy or unusable
// address never leaves the operator without a page: the listener then takes a free
// loopback port (127.0.0.1:0) and says so.
//
//   requested  the --admin-bind address, or the default 127.0.0.1:38080; without
//              --admin-bind a stored exposure of "lan" or "external" asks for 0.0.0.0
//              with the default port
//   effective  the requested address, except that an effective exposure of loopback
//              moves a non-loopback request to 127.0.0.1 with the requested port
//   bound      what the system reports after binding the effective address, or the
//              recovery address 127.0.0.1:0 when that fails
//
// Error identifiers, the first that applies and never replaced by a later one:
//   "admin_no_usable_administrator"   the policy was lowered for want of a usable
//                                     administrator credential
//   "admin_external_policy_rejected"  the request was moved to the loopback address
//   "admin_requested_bind_failed"     binding the effective address failed
//
// State lines (standard error, compact JSON, keys in byte order): when an identifier is
// set, first
//   {"canonicalOrigin":"http://<bound>","errorId":"<id>","manualRetry":true,
//    "recoveryAddress":"<bound>","requestedAddress":"<requested>","stage":"bind-admin",
//    "state":"degraded"}
// then always {"address":"<bound>","stage":"bind-admin","state":"listening"}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_start_error.hpp"
#include "persistence/admin/admin_credential.hpp"

namespace kestrum {

enum class AdminBindErrorId : std::uint8_t {
  NoUsableAdministrator,
  ExternalPolicyRejected,
  RequestedBindFailed,
};

// "admin_no_usable_administrator", "admin_external_policy_rejected",
// "admin_requested_bind_failed".
[[nodiscard]] std::string_view admin_bind_error_id_text(AdminBindErrorId id) noexcept;

// The recovery hint of a listener that could not be bound at all.
inline constexpr std::string_view kAdminBindRecovery =
    "Choose an unused loopback port or stop the process currently using this address.";

// IPv4 with first octet 127, or IPv6 ::1.
[[nodiscard]] bool
is_loopback_admin_address(const boost::asio::ip::tcp::endpoint& address) noexcept;

// The requested address: `bind` (the --admin-bind address, or the default one when
// `bind_given` is false), or 0.0.0.0 with its port when --admin-bind was not given and
// the stored exposure is lan or external.
[[nodiscard]] boost::asio::ip::tcp::endpoint
requested_admin_address(const boost::asio::ip::tcp::endpoint& bind, bool bind_given,
                        AdminExposure stored_exposure);

// Where to bind, before binding.
struct AdminBindPlan {
  boost::asio::ip::tcp::endpoint requested;
  boost::asio::ip::tcp::endpoint effective;
  std::optional<AdminBindErrorId> error_id;

  friend bool operator==(const AdminBindPlan&, const AdminBindPlan&) = default;
};

// The effective address under the access decision (`resolution.downgraded` is the
// want of a usable administrator; `resolution.effective.exposure` the exposure that
// applies now).
[[nodiscard]] AdminBindPlan plan_admin_bind(const boost::asio::ip::tcp::endpoint& requested,
                                            const AdminAccessResolution& resolution);

// A listening socket on `address` (address reuse on; IPV6_V6ONLY on an IPv6 address; the
// system's default backlog) with its bound address, or the first failing step's error.
[[nodiscard]] std::expected<std::pair<boost::asio::ip::tcp::acceptor, boost::asio::ip::tcp::endpoint>,
                            std::error_code>
listen_admin_address(const boost::asio::any_io_executor& executor,
                     const boost::asio::ip::tcp::endpoint& address);

// The effective address that could not be bound, and why.
struct AdminBindFailure {
  boost::asio::ip::tcp::endpoint address;
  std::error_code error;
};

// The bound listener (move-only through its acceptor) and what the state lines report.
struct AdminListenerBinding {
  boost::asio::ip::tcp::acceptor listener;
  boost::asio::ip::tcp::endpoint requested;
  boost::asio::ip::tcp::endpoint bound;
  std::optional<AdminBindErrorId> error_id;
  // Set when the listener had to move to the recovery address.
  std::optional<AdminBindFailure> effective_failure;
};

// Binds a listening TCP socket on `plan.effective` (address reuse on, the system's
// default backlog); when that fails, on 127.0.0.1:0 with RequestedBindFailed unless the
// plan already carries an identifier, and the failure kept. When no listener can be
// had, the BindFailed error of the last address tried, with the recovery hint above.
// Prints nothing.
[[nodiscard]] std::expected<AdminListenerBinding, AdminStartError>
bind_admin_listener(const boost::asio::any_io_executor& executor, const AdminBindPlan& plan);

// The two state lines, without line ends.
[[nodiscard]] std::string admin_degraded_state_line(const boost::asio::ip::tcp::endpoint& requested,
                                                    const boost::asio::ip::tcp::endpoint& bound,
                                                    AdminBindErrorId id);
[[nodiscard]] std::string admin_listening_state_line(const boost::asio::ip::tcp::endpoint& bound);

// Prints the degraded line (when an identifier is set) and the listening line; after a
// move to the recovery address also, for the operator rather than a launcher,
// "KESTRUM_ADMIN_LISTENER_DEGRADED address=<the address not bound> error=<system text>
// page=http://<the bound address>/": where the page went, in the form every other
// degraded part of the server reports in.
void print_admin_state_lines(const AdminListenerBinding& binding);

} // namespace kestrum
