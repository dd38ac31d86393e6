#pragma once

// AdminHttpsView: the status view the administration routes of the HTTPS certificate
// service answer with, and the pure step that computes it from the stored state, the
// dynamic DNS link's host names, how the listener serves and the current time.
//
// Written compact, keys in this order, every key always present (an empty value as
// null):
//   service         string   the provider's web site (kAdminHttpsProviderSite)
//   linked          bool     fqdn is not null
//   fqdn            string?  the link's primary host name; null when not linked
//   enabled         bool     Stored "enabled"
//   serving         "off" | "not_external" | "https" | "refused"
//   certificate     CertificateView?   of the first host view whose primary is true
//   remote          RemoteStateView?   of that same host
//   hosts           [HostView]         one per link host, in the link's order
//   lastResult      ResultView?        Stored "lastResult"
//   nextCheckAt     time?    max(next_admin_https_check_at, now); only enabled and linked
//   applyNotBefore  time?    Stored "applyNotBefore" while it lies after now
//   quota           QuotaView
// HostView: host, primary (host == fqdn byte for byte), certificate?, remote?,
// lastResult? (from the StoredHost of the same host, byte for byte; null without one).
// CertificateView: host, notAfter, receivedAt. RemoteStateView: status, error?, at.
// ResultView: code, at. QuotaView: limit (5), windowDays (30), required (link hosts
// without a stored entry, without a provider state, or with "not_requested"), recent
// (request times with now - t below 2592000 s, saturating; a future time counts).
// Times are format_utc_timestamp texts, empty outside the years -9999 to 9999.
//
// The view never holds a fingerprint, a certificate chain or a private key. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_https_state.hpp"
#include "documents/admin_api/result_view.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum {

// The web site of the dynamic DNS provider whose API the link calls (api.skerrow.net),
// where an operator opens the account the HTTPS certificates need.
inline constexpr std::string_view kAdminHttpsProviderSite = "https://skerrow.net";
inline constexpr std::uint32_t kAdminHttpsRequestLimit = 5;
inline constexpr std::int64_t kAdminHttpsRequestWindowDays = 30;
inline constexpr std::int64_t kAdminHttpsRequestWindowSecs = kAdminHttpsRequestWindowDays * 86400;

// How external connections are served (AdminHttps::status_view decides it).
enum class AdminHttpsServing : std::uint8_t { Off, NotExternal, Https, Refused };

template <>
struct JsonWords<AdminHttpsServing> {
  static constexpr std::array<std::string_view, 4> words{"off", "not_external", "https", "refused"};
};

namespace admin_https {

struct CertificateView {
  std::string host;
  std::string not_after;
  std::string received_at;

  friend bool operator==(const CertificateView&, const CertificateView&) = default;
  static const JsonDocumentType<CertificateView>& json_type();
};

struct RemoteStateView {
  std::string status;
  std::optional<std::string> error;
  std::string at;

  friend bool operator==(const RemoteStateView&, const RemoteStateView&) = default;
  static const JsonDocumentType<RemoteStateView>& json_type();
};

using admin_api::ResultView;

struct HostView {
  std::string host;
  bool primary = false;
  std::optional<CertificateView> certificate;
  std::optional<RemoteStateView> remote;
  std::optional<ResultView> last_result;

  friend bool operator==(const HostView&, const HostView&) = default;
  static const JsonDocumentType<HostView>& json_type();
};

struct QuotaView {
  std::uint32_t limit = kAdminHttpsRequestLimit;
  std::int64_t window_days = kAdminHttpsRequestWindowDays;
  std::uint64_t required = 0;
  std::uint64_t recent = 0;

  friend bool operator==(const QuotaView&, const QuotaView&) = default;
  static const JsonDocumentType<QuotaView>& json_type();
};

} // namespace admin_https

struct AdminHttpsView {
  std::string service{kAdminHttpsProviderSite};
  bool linked = false;
  std::optional<std::string> fqdn;
  bool enabled = false;
  AdminHttpsServing serving = AdminHttpsServing::Off;
  std::optional<admin_https::CertificateView> certificate;
  std::optional<admin_https::RemoteStateView> remote;
  std::vector<admin_https::HostView> hosts;
  std::optional<admin_https::ResultView> last_result;
  std::optional<std::string> next_check_at;
  std::optional<std::string> apply_not_before;
  admin_https::QuotaView quota;

  friend bool operator==(const AdminHttpsView&, const AdminHttpsView&) = default;
  static const JsonDocumentType<AdminHttpsView>& json_type();
};

// The link's host names as the view uses them: all of them in the link's order and the
// primary one. A link without a provider account or a primary host name is not linked
// (pass none).
struct AdminHttpsLinkHosts {
  std::vector<std::string> hosts;
  std::string primary;
};

// The view of `state` at `now`.
[[nodiscard]] AdminHttpsView make_admin_https_view(const admin_https::Stored& state,
                                                   const std::optional<AdminHttpsLinkHosts>& link,
                                                   AdminHttpsServing serving, std::int64_t now);

} // namespace kestrum
