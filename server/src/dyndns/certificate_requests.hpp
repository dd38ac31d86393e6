#pragma once

// The provider requests of the administration HTTPS certificates and the address echo,
// beside the link's own requests (provider_requests.hpp), with the same origin and
// User-Agent:
//   POST <api>/api/v1/hosts/<encoded host>/certificate   + Authorization   issue
//   GET  <api>/api/v1/hosts/<encoded host>/certificate   + Authorization   fetch
//   GET  <api>/api/v1/hosts                               + Authorization   list
//   GET  <api>/api/ip                                                      IPv4 echo
//   GET  <ipv6 check>/api/ip   (IPv6 only)                                 IPv6 echo
// The host is percent-encoded as one path segment (a space is "%20"). Pure.

#include <string_view>

#include "dyndns/provider_requests.hpp"

namespace kestrum {

[[nodiscard]] ProviderRequest certificate_issue_request(const SkerrowOrigins& origins,
                                                        const ProviderCredentials& credentials,
                                                        std::string_view host);

[[nodiscard]] ProviderRequest certificate_fetch_request(const SkerrowOrigins& origins,
                                                        const ProviderCredentials& credentials,
                                                        std::string_view host);

// The certificate states of every host of the account: the host list request itself.
[[nodiscard]] ProviderRequest certificate_list_request(const SkerrowOrigins& origins,
                                                       const ProviderCredentials& credentials);

[[nodiscard]] ProviderRequest external_ipv4_request(const SkerrowOrigins& origins);
[[nodiscard]] ProviderRequest external_ipv6_request(const SkerrowOrigins& origins);

} // namespace kestrum
