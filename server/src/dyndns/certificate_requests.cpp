#include "dyndns/certificate_requests.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrum {
namespace {

ProviderRequest certificate_request(const SkerrowOrigins& origins,
                                    const ProviderCredentials& credentials, std::string_view host,
                                    ProviderRequest::Method method) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", basic_authorization(credentials));
  ProviderRequest request =
      build_provider_get(fmt::format("{}{}/hosts/{}/certificate", origins.api, kSkerrowApiPrefix,
                                     percent_encode_component(host)),
                         std::move(headers));
  request.method = method;
  return request;
}

} // namespace

ProviderRequest certificate_issue_request(const SkerrowOrigins& origins,
                                          const ProviderCredentials& credentials,
                                          std::string_view host) {
  return certificate_request(origins, credentials, host, ProviderRequest::Method::Post);
}

ProviderRequest certificate_fetch_request(const SkerrowOrigins& origins,
                                          const ProviderCredentials& credentials,
                                          std::string_view host) {
  return certificate_request(origins, credentials, host, ProviderRequest::Method::Get);
}

ProviderRequest certificate_list_request(const SkerrowOrigins& origins,
                                         const ProviderCredentials& credentials) {
  return host_list_request(origins, credentials);
}

ProviderRequest external_ipv4_request(const SkerrowOrigins& origins) {
  return build_provider_get(origins.api + "/api/ip");
}

ProviderRequest external_ipv6_request(const SkerrowOrigins& origins) {
  ProviderRequest request = build_provider_get(origins.ipv6_check + "/api/ip");
  request.family = ProviderRequest::Family::Ipv6Only;
  return request;
}

} // namespace kestrum
