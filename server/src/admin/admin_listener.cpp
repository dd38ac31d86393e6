#include "admin/admin_listener.hpp"

#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

#include "core/asio_ip_address.hpp"
#include "core/console_lines.hpp"
#include "core/diagnostic_line.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace {

using boost::asio::ip::tcp;

std::error_code to_std_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    return {error.value(), std::system_category()};
  }
  if (error.category() == boost::system::generic_category()) {
    return {error.value(), std::generic_category()};
  }
  return error;
}

std::string socket_origin(const tcp::endpoint& address) {
  return "http://" + socket_address_text(address);
}

} // namespace

std::expected<std::pair<tcp::acceptor, tcp::endpoint>, std::error_code>
listen_admin_address(const boost::asio::any_io_executor& executor, const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  (void)acceptor.open(address.protocol(), error);
  if (!error) {
    (void)acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error && address.address().is_v6()) {
    // An IPv6 listener takes IPv6 only: IPv4 peers never reach it by a mapped address.
    (void)acceptor.set_option(boost::asio::ip::v6_only(true), error);
  }
  if (!error) {
    (void)acceptor.bind(address, error);
  }
  if (!error) {
    (void)acceptor.listen(tcp::socket::max_listen_connections, error);
  }
  tcp::endpoint bound;
  if (!error) {
    bound = acceptor.local_endpoint(error);
  }
  if (error) {
    return std::unexpected(to_std_error(error));
  }
  return std::pair<tcp::acceptor, tcp::endpoint>(std::move(acceptor), bound);
}


std::string_view admin_bind_error_id_text(AdminBindErrorId id) noexcept {
  switch (id) {
  case AdminBindErrorId::NoUsableAdministrator:
    return "admin_no_usable_administrator";
  case AdminBindErrorId::ExternalPolicyRejected:
    return "admin_external_policy_rejected";
  case AdminBindErrorId::RequestedBindFailed:
    return "admin_requested_bind_failed";
  }
  return "admin_requested_bind_failed";
}

bool is_loopback_admin_address(const tcp::endpoint& address) noexcept {
  const auto ip = address.address();
  if (ip.is_v4()) {
    return ip.to_v4().to_bytes()[0] == 127;
  }
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

tcp::endpoint requested_admin_address(const tcp::endpoint& bind, bool bind_given,
                                      AdminExposure stored_exposure) {
  if (!bind_given && stored_exposure != AdminExposure::Loopback) {
    return {boost::asio::ip::address_v4::any(), bind.port()};
  }
  return bind;
}

AdminBindPlan plan_admin_bind(const tcp::endpoint& requested,
                              const AdminAccessResolution& resolution) {
  AdminBindPlan plan{requested, requested, std::nullopt};
  if (resolution.downgraded) {
    plan.error_id = AdminBindErrorId::NoUsableAdministrator;
  }
  if (resolution.effective.exposure == AdminExposure::Loopback &&
      !is_loopback_admin_address(requested)) {
    plan.effective = tcp::endpoint(boost::asio::ip::address_v4::loopback(), requested.port());
    if (!plan.error_id) {
      plan.error_id = AdminBindErrorId::ExternalPolicyRejected;
    }
  }
  return plan;
}

std::expected<AdminListenerBinding, AdminStartError>
bind_admin_listener(const boost::asio::any_io_executor& executor, const AdminBindPlan& plan) {
  auto listening = listen_admin_address(executor, plan.effective);
  std::optional<AdminBindErrorId> error_id = plan.error_id;
  std::optional<AdminBindFailure> effective_failure;
  if (!listening) {
    effective_failure = AdminBindFailure{plan.effective, listening.error()};
    const tcp::endpoint recovery(boost::asio::ip::address_v4::loopback(), 0);
    listening = listen_admin_address(executor, recovery);
    if (!listening) {
      return std::unexpected(AdminStartError::bind_failed(recovery, std::string(kAdminBindRecovery),
                                                          listening.error()));
    }
    if (!error_id) {
      error_id = AdminBindErrorId::RequestedBindFailed;
    }
  }
  return AdminListenerBinding{std::move(listening->first), plan.requested, listening->second,
                              error_id, std::move(effective_failure)};
}

std::string admin_degraded_state_line(const tcp::endpoint& requested, const tcp::endpoint& bound,
                                      AdminBindErrorId id) {
  JsonValue::Object line;
  line.emplace("canonicalOrigin", socket_origin(bound));
  line.emplace("errorId", admin_bind_error_id_text(id));
  line.emplace("manualRetry", true);
  line.emplace("recoveryAddress", socket_address_text(bound));
  line.emplace("requestedAddress", socket_address_text(requested));
  line.emplace("stage", "bind-admin");
  line.emplace("state", "degraded");
  return JsonValue(std::move(line)).to_json_text();
}

std::string admin_listening_state_line(const tcp::endpoint& bound) {
  JsonValue::Object line;
  line.emplace("address", socket_address_text(bound));
  line.emplace("stage", "bind-admin");
  line.emplace("state", "listening");
  return JsonValue(std::move(line)).to_json_text();
}

void print_admin_state_lines(const AdminListenerBinding& binding) {
  if (binding.error_id) {
    write_error_line(
        admin_degraded_state_line(binding.requested, binding.bound, *binding.error_id));
  }
  write_error_line(admin_listening_state_line(binding.bound));
  if (binding.effective_failure) {
    DiagnosticLine("KESTRUM_ADMIN_LISTENER_DEGRADED")
        .field("address", socket_address_text(binding.effective_failure->address))
        .field("error", binding.effective_failure->error.message())
        .field("page", socket_origin(binding.bound) + "/")
        .emit();
  }
}

} // namespace kestrum
