#pragma once

// The documents the administration routes of the dynamic DNS link write.
//
// SkerrowLinkView (every key always written, an absent value as null):
//   service  account{email}?  fqdn?  primary?  hosts[HostView]  maxHosts u64
//   lastSuccess{ip, at}?  lastResult{code, at}?  halted?  registration{email, expiresAt}?
//   registrationOutcome?  ipv6 Ipv6View
// HostView: fqdn, primary (bool), lastResult{code, at}?, halted?
// Ipv6View: register, lastSent?, lastSentAt?, current?, currentState, observed?,
//   observedState, mismatch, reachability?, withheld?, deletePending, pendingHosts,
//   lastDelete{code, at}?
// Times are format_utc_timestamp texts of the stored Unix seconds (empty outside the
// years -9999 to 9999); "lastSentAt" is null while it is 0 (nothing registered).
// Written directly (keys in the order above) or as a value tree, to which two answers
// add a key of their own before writing (keys then in byte order at every level).
// The view never shows the sealed password, the registration id, token or key.
//
// The other route documents, keys in this order:
//   host list     {"hosts": [{fqdn, hostname?, ipv4?, ipv6?, status, updatedAt?}], "limit"}
//   domains       {"domains": [text], "rule": {min, max, pattern, noDoubleHyphen}}
//   availability  {"available", "reason"?}
//
// Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/admin_api/result_view.hpp"
#include "dyndns/provider_documents.hpp"
#include "dyndns/skerrow_link_state.hpp"
#include "json/json_document.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace skerrow {

struct AccountView {
  std::string email;
  friend bool operator==(const AccountView&, const AccountView&) = default;
  static const JsonDocumentType<AccountView>& json_type();
};

struct SuccessView {
  std::string ip;
  std::string at;
  friend bool operator==(const SuccessView&, const SuccessView&) = default;
  static const JsonDocumentType<SuccessView>& json_type();
};

using admin_api::ResultView;

struct HostView {
  std::string fqdn;
  bool primary = false;
  std::optional<ResultView> last_result;
  std::optional<std::string> halted;
  friend bool operator==(const HostView&, const HostView&) = default;
  static const JsonDocumentType<HostView>& json_type();
};

struct RegistrationView {
  std::string email;
  std::string expires_at;
  friend bool operator==(const RegistrationView&, const RegistrationView&) = default;
  static const JsonDocumentType<RegistrationView>& json_type();
};

struct Ipv6View {
  bool register_ipv6 = true;
  std::optional<std::string> last_sent;
  std::optional<std::string> last_sent_at;
  std::optional<std::string> current;
  std::string current_state;
  std::optional<std::string> observed;
  std::string observed_state;
  bool mismatch = false;
  std::optional<std::string> reachability;
  std::optional<std::string> withheld;
  bool delete_pending = false;
  std::vector<std::string> pending_hosts;
  std::optional<ResultView> last_delete;
  friend bool operator==(const Ipv6View&, const Ipv6View&) = default;
  static const JsonDocumentType<Ipv6View>& json_type();
};

} // namespace skerrow

// What the link service supplies beside the stored documents.
struct SkerrowLiveFigures {
  std::string service;
  std::optional<std::string> fqdn;
  std::uint64_t max_hosts = 0;
  std::optional<std::string> current_ipv6;
  std::string current_state;
  std::optional<std::string> observed_ipv6;
  std::string observed_state;
  bool mismatch = false;
  std::optional<std::string> reachability;
  std::optional<std::string> withheld;
};

struct SkerrowLinkView {
  std::string service;
  std::optional<skerrow::AccountView> account;
  std::optional<std::string> fqdn;
  std::optional<std::string> primary;
  std::vector<skerrow::HostView> hosts;
  std::uint64_t max_hosts = 0;
  std::optional<skerrow::SuccessView> last_success;
  std::optional<skerrow::ResultView> last_result;
  std::optional<std::string> halted;
  std::optional<skerrow::RegistrationView> registration;
  std::optional<std::string> registration_outcome;
  skerrow::Ipv6View ipv6;

  friend bool operator==(const SkerrowLinkView&, const SkerrowLinkView&) = default;
  static const JsonDocumentType<SkerrowLinkView>& json_type();

  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] JsonValue to_json_value() const;
};

// The view of the stored documents with the live figures.
[[nodiscard]] SkerrowLinkView make_skerrow_link_view(const SkerrowLinkState& state,
                                                     const SkerrowIpv6State& ipv6,
                                                     SkerrowLiveFigures live);

[[nodiscard]] std::string host_list_json_text(const HostList& list);
[[nodiscard]] std::string domain_list_json_text(const DomainList& list);
[[nodiscard]] std::string availability_json_text(const Availability& availability);

} // namespace kestrum
