#include "dyndns/skerrow_link_view.hpp"

#include <utility>

#include "json/json_codec.hpp"
#include "persistence/access/ban_times.hpp"

namespace kestrum {
namespace skerrow {
namespace {

// The host list and domain documents as the administration API writes them: the
// provider's snake_case keys become camelCase, absent values null.
const JsonDocumentType<RemoteHost>& admin_host_type() {
  using D = RemoteHost;
  static const JsonDocumentType<D> type("RemoteHostRow", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::fqdn>("fqdn"),
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::ipv4>("ipv4"),
                                            json_field<&D::ipv6>("ipv6"),
                                            json_field<&D::status>("status"),
                                            json_field<&D::updated_at>("updatedAt"),
                                        });
  return type;
}

// The provider's host under the administration API's keys rather than its own.
struct AdminHostCodec {
  static JsonResult read(JsonTextReader& in, RemoteHost& out) {
    out = RemoteHost{};
    return admin_host_type().read_text(in, &out);
  }
  static JsonResult read(const JsonValue& in, RemoteHost& out) {
    out = RemoteHost{};
    return admin_host_type().read_value(in, &out);
  }
  static void write(std::string& out, const RemoteHost& host) {
    admin_host_type().write_text(out, &host);
  }
  static JsonValue to_value(const RemoteHost& host) { return admin_host_type().to_value(&host); }
};

struct HostListRows {
  std::vector<RemoteHost> hosts;
  std::uint32_t limit = 0;
  friend bool operator==(const HostListRows&, const HostListRows&) = default;
  static const JsonDocumentType<HostListRows>& json_type() {
    using D = HostListRows;
    static const JsonDocumentType<D> type(
        "HostListRows", JsonUnknownKeys::Reject,
        {json_field<&D::hosts, JsonListCodec<RemoteHost, AdminHostCodec>>("hosts"),
         json_field<&D::limit>("limit")});
    return type;
  }
};

struct HostnameRuleView {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string pattern;
  bool no_double_hyphen = false;
  friend bool operator==(const HostnameRuleView&, const HostnameRuleView&) = default;
  static const JsonDocumentType<HostnameRuleView>& json_type() {
    using D = HostnameRuleView;
    static const JsonDocumentType<D> type("HostnameRuleView", JsonUnknownKeys::Reject,
                                          {
                                              json_field<&D::min>("min"),
                                              json_field<&D::max>("max"),
                                              json_field<&D::pattern>("pattern"),
                                              json_field<&D::no_double_hyphen>("noDoubleHyphen"),
                                          });
    return type;
  }
};

struct DomainListView {
  std::vector<std::string> domains;
  HostnameRuleView rule;
  friend bool operator==(const DomainListView&, const DomainListView&) = default;
  static const JsonDocumentType<DomainListView>& json_type() {
    using D = DomainListView;
    static const JsonDocumentType<D> type("DomainListView", JsonUnknownKeys::Reject,
                                          {json_field<&D::domains>("domains"),
                                           json_field<&D::rule>("rule")});
    return type;
  }
};

struct AvailabilityView {
  bool available = false;
  std::optional<std::string> reason;
  friend bool operator==(const AvailabilityView&, const AvailabilityView&) = default;
  static const JsonDocumentType<AvailabilityView>& json_type() {
    using D = AvailabilityView;
    static const JsonDocumentType<D> type("AvailabilityView", JsonUnknownKeys::Reject,
                                          {json_field<&D::available>("available"),
                                           json_field<&D::reason>("reason")});
    return type;
  }
};

std::string view_time(std::int64_t unix_seconds) {
  return format_utc_timestamp(unix_seconds).value_or(std::string());
}

} // namespace

const JsonDocumentType<AccountView>& AccountView::json_type() {
  using D = AccountView;
  static const JsonDocumentType<D> type("AccountView", JsonUnknownKeys::Reject,
                                        {json_field<&D::email>("email")});
  return type;
}

const JsonDocumentType<SuccessView>& SuccessView::json_type() {
  using D = SuccessView;
  static const JsonDocumentType<D> type("SuccessView", JsonUnknownKeys::Reject,
                                        {json_field<&D::ip>("ip"), json_field<&D::at>("at")});
  return type;
}

const JsonDocumentType<HostView>& HostView::json_type() {
  using D = HostView;
  static const JsonDocumentType<D> type("HostView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::fqdn>("fqdn"),
                                            json_field<&D::primary>("primary"),
                                            json_field<&D::last_result>("lastResult"),
                                            json_field<&D::halted>("halted"),
                                        });
  return type;
}

const JsonDocumentType<RegistrationView>& RegistrationView::json_type() {
  using D = RegistrationView;
  static const JsonDocumentType<D> type("RegistrationView", JsonUnknownKeys::Reject,
                                        {json_field<&D::email>("email"),
                                         json_field<&D::expires_at>("expiresAt")});
  return type;
}

const JsonDocumentType<Ipv6View>& Ipv6View::json_type() {
  using D = Ipv6View;
  static const JsonDocumentType<D> type("Ipv6View", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::register_ipv6>("register"),
                                            json_field<&D::last_sent>("lastSent"),
                                            json_field<&D::last_sent_at>("lastSentAt"),
                                            json_field<&D::current>("current"),
                                            json_field<&D::current_state>("currentState"),
                                            json_field<&D::observed>("observed"),
                                            json_field<&D::observed_state>("observedState"),
                                            json_field<&D::mismatch>("mismatch"),
                                            json_field<&D::reachability>("reachability"),
                                            json_field<&D::withheld>("withheld"),
                                            json_field<&D::delete_pending>("deletePending"),
                                            json_field<&D::pending_hosts>("pendingHosts"),
                                            json_field<&D::last_delete>("lastDelete"),
                                        });
  return type;
}

} // namespace skerrow

const JsonDocumentType<SkerrowLinkView>& SkerrowLinkView::json_type() {
  using D = SkerrowLinkView;
  static const JsonDocumentType<D> type("SkerrowLinkView", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::service>("service"),
                                            json_field<&D::account>("account"),
                                            json_field<&D::fqdn>("fqdn"),
                                            json_field<&D::primary>("primary"),
                                            json_field<&D::hosts>("hosts"),
                                            json_field<&D::max_hosts>("maxHosts"),
                                            json_field<&D::last_success>("lastSuccess"),
                                            json_field<&D::last_result>("lastResult"),
                                            json_field<&D::halted>("halted"),
                                            json_field<&D::registration>("registration"),
                                            json_field<&D::registration_outcome>(
                                                "registrationOutcome"),
                                            json_field<&D::ipv6>("ipv6"),
                                        });
  return type;
}

std::string SkerrowLinkView::to_json_text() const { return json_to_text(*this); }

JsonValue SkerrowLinkView::to_json_value() const { return json_to_value(*this); }

SkerrowLinkView make_skerrow_link_view(const SkerrowLinkState& state, const SkerrowIpv6State& ipv6,
                                       SkerrowLiveFigures live) {
  using namespace skerrow;
  const auto result_view = [](const auto& result) -> std::optional<ResultView> {
    if (!result) {
      return std::nullopt;
    }
    return ResultView{result->code, view_time(result->at)};
  };
  SkerrowLinkView view;
  view.service = std::move(live.service);
  if (state.account) {
    view.account = AccountView{state.account->email};
  }
  view.fqdn = std::move(live.fqdn);
  view.primary = state.primary;
  view.hosts.reserve(state.hosts.size());
  for (const StoredHost& host : state.hosts) {
    view.hosts.push_back(
        HostView{host.fqdn, state.primary == host.fqdn, result_view(host.result), host.halted});
  }
  view.max_hosts = live.max_hosts;
  if (state.last_success) {
    view.last_success = SuccessView{state.last_success->ip, view_time(state.last_success->at)};
  }
  view.last_result = result_view(state.last_result);
  view.halted = state.halted;
  if (state.registration) {
    view.registration =
        RegistrationView{state.registration->email, view_time(state.registration->expires_at)};
  }
  view.registration_outcome = state.registration_outcome;

  Ipv6View& v6 = view.ipv6;
  v6.register_ipv6 = ipv6.register_ipv6;
  v6.last_sent = ipv6.last_sent_ipv6;
  if (ipv6.last_sent_at >= 1) {
    v6.last_sent_at = view_time(ipv6.last_sent_at);
  }
  v6.current = std::move(live.current_ipv6);
  v6.current_state = std::move(live.current_state);
  v6.observed = std::move(live.observed_ipv6);
  v6.observed_state = std::move(live.observed_state);
  v6.mismatch = live.mismatch;
  v6.reachability = std::move(live.reachability);
  v6.withheld = std::move(live.withheld);
  v6.delete_pending = !ipv6.pending_hosts.empty();
  v6.pending_hosts = ipv6.pending_hosts;
  v6.last_delete = result_view(ipv6.last_delete);
  return view;
}

std::string host_list_json_text(const HostList& list) {
  return json_to_text(skerrow::HostListRows{list.hosts, list.limit});
}

std::string domain_list_json_text(const DomainList& list) {
  return json_to_text(skerrow::DomainListView{
      list.domains, skerrow::HostnameRuleView{list.rule.min, list.rule.max, list.rule.pattern,
                                              list.rule.no_double_hyphen}});
}

std::string availability_json_text(const Availability& availability) {
  return json_to_text(skerrow::AvailabilityView{availability.available, availability.reason});
}

} // namespace kestrum
