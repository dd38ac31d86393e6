#include "dyndns/provider_documents.hpp"

#include <algorithm>
#include <limits>

#include "dyndns/provider_time_text.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/base64.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace skerrow {

const JsonDocumentType<State>& State::json_type() {
  using D = State;
  static const JsonDocumentType<D> type("State", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::status>("status"),
                                            json_field<&D::reason>("reason").defaulted(),
                                            json_field<&D::email>("email").defaulted(),
                                            json_field<&D::sealed_password>("sealed_password")
                                                .defaulted(),
                                            json_field<&D::delivered>("delivered").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<Accepted>& Accepted::json_type() {
  using D = Accepted;
  static const JsonDocumentType<D> type(
      "Accepted", JsonUnknownKeys::Skip,
      {
          json_field<&D::registration_id>("registration_id"),
          json_field<&D::poll_token>("poll_token"),
          json_field<&D::expires_at>("expires_at"),
          json_field<&D::poll_interval>("poll_interval").defaulted(),
      });
  return type;
}

const JsonDocumentType<RemoteHost>& RemoteHost::json_type() {
  using D = RemoteHost;
  static const JsonDocumentType<D> type("RemoteHost", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::fqdn>("fqdn"),
                                            json_field<&D::hostname>("hostname").defaulted(),
                                            json_field<&D::ipv4>("ipv4").defaulted(),
                                            json_field<&D::ipv6>("ipv6").defaulted(),
                                            json_field<&D::status>("status"),
                                            json_field<&D::updated_at>("updated_at").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<Domain>& Domain::json_type() {
  using D = Domain;
  static const JsonDocumentType<D> type("Domain", JsonUnknownKeys::Skip,
                                        {json_field<&D::domain>("domain")});
  return type;
}

const JsonDocumentType<HostnameRule>& HostnameRule::json_type() {
  using D = HostnameRule;
  static const JsonDocumentType<D> type("HostnameRule", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::min>("min"),
                                            json_field<&D::max>("max"),
                                            json_field<&D::pattern>("pattern"),
                                            json_field<&D::no_double_hyphen>("no_double_hyphen"),
                                        });
  return type;
}

const JsonDocumentType<DomainReply>& DomainReply::json_type() {
  using D = DomainReply;
  static const JsonDocumentType<D> type("Reply", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::domains>("domains"),
                                            json_field<&D::hostname_rule>("hostname_rule"),
                                        });
  return type;
}

const JsonDocumentType<Created>& Created::json_type() {
  using D = Created;
  static const JsonDocumentType<D> type("Created", JsonUnknownKeys::Skip,
                                        {json_field<&D::fqdn>("fqdn")});
  return type;
}

const JsonDocumentType<Removed>& Removed::json_type() {
  using D = Removed;
  static const JsonDocumentType<D> type("Removed", JsonUnknownKeys::Skip,
                                        {json_field<&D::removed>("removed")});
  return type;
}

const JsonDocumentType<PortCheckReply>& PortCheckReply::json_type() {
  using D = PortCheckReply;
  // "ip" has a value for when it is absent, yet it comes first: an array form must
  // still hold all three values.
  static const JsonDocumentType<D> type("PortCheckReply", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::ip>("ip").defaulted(),
                                            json_field<&D::port>("port"),
                                            json_field<&D::result>("result"),
                                        });
  return type;
}

} // namespace skerrow

const JsonDocumentType<HostList>& HostList::json_type() {
  using D = HostList;
  static const JsonDocumentType<D> type("HostList", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::hosts>("hosts"),
                                            json_field<&D::limit>("limit"),
                                        });
  return type;
}

const JsonDocumentType<Availability>& Availability::json_type() {
  using D = Availability;
  static const JsonDocumentType<D> type("Availability", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::available>("available"),
                                            json_field<&D::reason>("reason").defaulted(),
                                        });
  return type;
}

DomainList domain_list_of(skerrow::DomainReply reply) {
  DomainList list;
  list.domains.reserve(reply.domains.size());
  for (skerrow::Domain& domain : reply.domains) {
    list.domains.push_back(std::move(domain.domain));
  }
  list.rule = std::move(reply.hostname_rule);
  return list;
}

RegistrationPollStep registration_poll_step(const skerrow::State& state) {
  using Kind = RegistrationPollStep::Kind;
  const bool reason_registered = state.reason == "registered";
  if (state.status == "pending") {
    return {};
  }
  if (state.status == "verified") {
    if (state.sealed_password) {
      return {Kind::Open, {}};
    }
    return state.delivered == true ? RegistrationPollStep{Kind::Finished, "delivered"}
                                   : RegistrationPollStep{};
  }
  if (state.status == "failed") {
    if (state.reason == "challenge") {
      return {Kind::Finished, "challenge"};
    }
    return {Kind::Finished, reason_registered ? "registered" : "failed"};
  }
  if (state.status == "expired") {
    return {Kind::Finished, reason_registered ? "registered" : "expired"};
  }
  return reason_registered ? RegistrationPollStep{Kind::Finished, "registered"}
                           : RegistrationPollStep{};
}

bool is_valid_registration_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return encoding::is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

std::int64_t registration_expiry(const skerrow::Accepted& accepted, std::int64_t now) {
  static constexpr std::int64_t kDefaultLifetimeSecs = 86'400;
  if (const std::optional<std::int64_t> at = parse_utc_timestamp(accepted.expires_at)) {
    return *at;
  }
  return now > std::numeric_limits<std::int64_t>::max() - kDefaultLifetimeSecs
             ? std::numeric_limits<std::int64_t>::max()
             : now + kDefaultLifetimeSecs;
}

std::uint64_t registration_poll_interval(const skerrow::Accepted& accepted) noexcept {
  // The provider may suggest a faster pace; ten seconds is the floor the link keeps.
  static constexpr std::uint64_t kMinPollSecs = 10;
  return accepted.poll_interval && *accepted.poll_interval > kMinPollSecs ? *accepted.poll_interval
                                                                          : kMinPollSecs;
}

JsonValue registration_request_body(std::string_view email, std::string_view locale,
                                    std::span<const unsigned char> public_key) {
  JsonValue::Object body;
  body.emplace("email", email);
  body.emplace("locale", locale == "ja" ? "ja" : "en");
  body.emplace("public_key",
               encoding::encode_base64url(std::string_view(
                   reinterpret_cast<const char*>(public_key.data()), public_key.size())));
  return JsonValue(std::move(body));
}

JsonValue new_host_request_body(std::string_view label, std::string_view domain) {
  JsonValue::Object body;
  body.emplace("domain", domain);
  body.emplace("hostname", label);
  return JsonValue(std::move(body));
}

} // namespace kestrum
