#include "dyndns/skerrow_link_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "encoding/ascii_case.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace skerrow {

const JsonDocumentType<StoredAccount>& StoredAccount::json_type() {
  using D = StoredAccount;
  static const JsonDocumentType<D> type("StoredAccount", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::email>("email"),
                                            json_field<&D::password>("password"),
                                        });
  return type;
}

const JsonDocumentType<StoredHost>& StoredHost::json_type() {
  using D = StoredHost;
  static const JsonDocumentType<D> type(
      "StoredHost", JsonUnknownKeys::Reject,
      {
          json_field<&D::fqdn>("fqdn"),
          json_field<&D::result>("result").defaulted().omit_when_absent(),
          json_field<&D::halted>("halted").defaulted().omit_when_absent(),
      });
  return type;
}

const JsonDocumentType<StoredSuccess>& StoredSuccess::json_type() {
  using D = StoredSuccess;
  static const JsonDocumentType<D> type("StoredSuccess", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::ip>("ip"),
                                            json_field<&D::at>("at"),
                                        });
  return type;
}

const JsonDocumentType<StoredRegistration>& StoredRegistration::json_type() {
  using D = StoredRegistration;
  static const JsonDocumentType<D> type("StoredRegistration", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::poll_token>("pollToken"),
                                            json_field<&D::private_key>("privateKey"),
                                            json_field<&D::email>("email"),
                                            json_field<&D::expires_at>("expiresAt"),
                                            json_field<&D::poll_interval>("pollInterval"),
                                        });
  return type;
}

} // namespace skerrow

const JsonDocumentType<SkerrowLinkState>& SkerrowLinkState::json_type() {
  using D = SkerrowLinkState;
  static const JsonDocumentType<D> type(
      "Stored", JsonUnknownKeys::Reject,
      {
          json_field<&D::device_seed>("deviceSeed").defaulted().omit_when_absent(),
          json_field<&D::account>("account").defaulted().omit_when_absent(),
          json_field<&D::fqdn>("fqdn").defaulted().never_written(),
          json_field<&D::hosts>("hosts").defaulted().omit_when_default(),
          json_field<&D::primary>("primary").defaulted().omit_when_absent(),
          json_field<&D::last_success>("lastSuccess").defaulted().omit_when_absent(),
          json_field<&D::last_result>("lastResult").defaulted().omit_when_absent(),
          json_field<&D::halted>("halted").defaulted().omit_when_absent(),
          json_field<&D::registration>("registration").defaulted().omit_when_absent(),
          json_field<&D::registration_outcome>("registrationOutcome")
              .defaulted()
              .omit_when_absent(),
      });
  return type;
}

void SkerrowLinkState::set_account(std::string email, std::string sealed_password) {
  if (!account || !encoding::ascii_iequals(account->email, email)) {
    hosts.clear();
    primary.reset();
    last_success.reset();
    last_result.reset();
  }
  account = skerrow::StoredAccount{std::move(email), std::move(sealed_password)};
  halted.reset();
}

void settle_loaded_link_state(SkerrowLinkState& state) {
  if (std::optional legacy = std::exchange(state.fqdn, std::nullopt)) {
    if (state.hosts.empty()) {
      state.hosts.push_back(skerrow::StoredHost{*legacy, std::nullopt, std::nullopt});
      state.primary = std::move(*legacy);
    }
  }
  if (state.hosts.empty()) {
    state.primary.reset();
    return;
  }
  const bool names_a_host =
      state.primary && std::any_of(state.hosts.begin(), state.hosts.end(),
                                   [&state](const skerrow::StoredHost& host) {
                                     return host.fqdn == *state.primary;
                                   });
  if (!names_a_host) {
    state.primary = state.hosts.front().fqdn;
  }
}

std::vector<std::string> stored_host_names(const SkerrowLinkState& state) {
  std::vector<std::string> names;
  names.reserve(state.hosts.size());
  for (const skerrow::StoredHost& host : state.hosts) {
    names.push_back(host.fqdn);
  }
  return names;
}

std::optional<LinkedHosts> linked_hosts(const SkerrowLinkState& state) {
  if (!state.account || !state.primary) {
    return std::nullopt;
  }
  return LinkedHosts{stored_host_names(state), *state.primary};
}

std::optional<std::string_view> link_halt_word(const SkerrowLinkState& state) noexcept {
  if (state.halted) {
    return *state.halted;
  }
  for (const skerrow::StoredHost& host : state.hosts) {
    if (host.halted) {
      return *host.halted;
    }
  }
  return std::nullopt;
}

const JsonDocumentType<SkerrowIpv6State>& SkerrowIpv6State::json_type() {
  using D = SkerrowIpv6State;
  static const JsonDocumentType<D> type(
      "StoredIpv6", JsonUnknownKeys::Skip,
      {
          json_field<&D::register_ipv6>("registerIpv6").defaulted(),
          json_field<&D::last_sent_ipv6>("lastSentIpv6").defaulted(),
          json_field<&D::last_sent_at>("lastSentAt").defaulted(),
          json_field<&D::delete_pending>("deletePending").defaulted(),
          json_field<&D::pending_hosts>("pendingHosts").defaulted(),
          json_field<&D::last_delete>("lastDelete").defaulted(),
      });
  return type;
}

JsonValue::Object SkerrowIpv6State::to_json_object() const {
  JsonValue::Array pending(pending_hosts.begin(), pending_hosts.end());
  JsonValue::Object object;
  object.emplace("registerIpv6", register_ipv6);
  object.emplace("lastSentIpv6", last_sent_ipv6 ? JsonValue(*last_sent_ipv6) : JsonValue());
  object.emplace("lastSentAt", last_sent_at);
  object.emplace("deletePending", !pending_hosts.empty());
  object.emplace("pendingHosts", std::move(pending));
  object.emplace("lastDelete", last_delete ? json_to_value(*last_delete) : JsonValue());
  return object;
}

void SkerrowIpv6State::queue_aaaa_withdrawal(std::span<const std::string> hosts) {
  if (!last_sent_ipv6) {
    return;
  }
  last_sent_ipv6.reset();
  last_sent_at = 0;
  queue_hosts(hosts);
}

void SkerrowIpv6State::queue_hosts(std::span<const std::string> hosts) {
  for (const std::string& host : hosts) {
    if (std::find(pending_hosts.begin(), pending_hosts.end(), host) == pending_hosts.end()) {
      pending_hosts.push_back(host);
    }
  }
}

void SkerrowIpv6State::unqueue_hosts(std::span<const std::string> hosts) {
  std::erase_if(pending_hosts, [hosts](const std::string& pending) {
    return std::find(hosts.begin(), hosts.end(), pending) != hosts.end();
  });
}

bool SkerrowIpv6State::any_pending(std::span<const std::string> hosts) const {
  return std::any_of(hosts.begin(), hosts.end(), [this](const std::string& host) {
    return std::find(pending_hosts.begin(), pending_hosts.end(), host) != pending_hosts.end();
  });
}

bool ipv6_update_due(const std::optional<skerrow::StoredSuccess>& last_success,
                     const std::optional<std::string>& last_sent_ipv6,
                     const IpAddress& current_ipv4, const std::optional<IpAddress>& ipv6_to_send,
                     std::int64_t now) {
  // An unchanged address is still sent once a day, so the provider never ages it out.
  static constexpr std::int64_t kResendAfterSecs = 86'399;
  if (!last_success || last_success->ip != ip_address_text(current_ipv4)) {
    return true;
  }
  // Written as now - limit > at, so that no stored time can overflow the subtraction.
  if (now >= std::numeric_limits<std::int64_t>::min() + kResendAfterSecs &&
      now - kResendAfterSecs > last_success->at) {
    return true;
  }
  if (!ipv6_to_send) {
    return false;
  }
  if (!last_sent_ipv6) {
    return true;
  }
  const std::optional<IpAddress> sent = parse_ipv6_address(*last_sent_ipv6);
  return !sent || *sent != *ipv6_to_send;
}

} // namespace kestrum
