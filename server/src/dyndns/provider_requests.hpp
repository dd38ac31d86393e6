#pragma once

// The requests the dynamic DNS link sends to its provider, the provider's origins, and
// the text checks every user input passes before it reaches a request.
//
// Origins: the provider API and the IPv6-only check service are https origins fixed in
// the build; stored credentials go to no other host. For tests, the environment
// variables KESTRUM_SKERROW_ORIGIN and KESTRUM_SKERROW_IPV6_ORIGIN may replace them,
// but only with a loopback literal origin ("http://127.0.0.1:8080", "https://[::1]:9")
// — plain http is allowed there alone — and the override is logged; any other value is
// refused with a line and the built-in origin stays.
//
// Requests (every one carries "User-Agent: KESTRUM/1.3.20" first and connects over
// IPv4 only, unless built for the IPv6 check):
//   GET  <origin>/api/v1/hosts                              + Authorization (host list)
//   GET  <origin>/api/v1/hostnames/availability?name=L&domain=D            (no account)
//   GET  <origin>/nic/update?hostname=H1,H2&myip=4[,6]      + Authorization
//   POST <origin>/api/port-check  {"port":n}                 Content-Type: application/json
// Components are percent-encoded (percent_encode_component); the commas that join host
// names and addresses are literal.
//
// Pure and thread-safe (resolve_skerrow_origins reads the environment and writes lines).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network_address.hpp"
#include "dyndns/provider_error.hpp"
#include "dyndns/provider_transport.hpp"
#include "json/json_value.hpp"

namespace kestrum {

inline constexpr std::string_view kSkerrowProviderOrigin = "https://api.skerrow.net";
inline constexpr std::string_view kSkerrowIpv6CheckOrigin = "https://ipv6-check.skerrow.net";
inline constexpr std::string_view kSkerrowOriginVariable = "KESTRUM_SKERROW_ORIGIN";
inline constexpr std::string_view kSkerrowIpv6OriginVariable = "KESTRUM_SKERROW_IPV6_ORIGIN";
inline constexpr std::string_view kSkerrowUserAgent = "KESTRUM/1.3.20";
inline constexpr std::string_view kSkerrowApiPrefix = "/api/v1";

struct SkerrowOrigins {
  std::string api{kSkerrowProviderOrigin};
  std::string ipv6_check{kSkerrowIpv6CheckOrigin};

  friend bool operator==(const SkerrowOrigins&, const SkerrowOrigins&) = default;
};

// Whether `origin` is "http://" or "https://", an IPv4 loopback literal or "[::1]", and
// an optional ":port", with nothing after.
[[nodiscard]] bool is_loopback_origin(std::string_view origin) noexcept;

// The host of an "http://" or "https://" origin, without its ":port" ("api.skerrow.net",
// "[::1]"); the origin itself when it has neither scheme.
[[nodiscard]] std::string_view origin_host_name(std::string_view origin) noexcept;

// The origins of this run (see above). Lines: "KESTRUM_SKERROW_ORIGIN_OVERRIDE
// variable=<name> origin=<value>" for an override taken, "KESTRUM_SKERROW_ORIGIN_REFUSED
// variable=<name> error=not-a-loopback-origin" for one refused. Call once at start.
[[nodiscard]] SkerrowOrigins resolve_skerrow_origins();

// An opened provider account, for one request. The password is wiped when the value is
// destroyed; never store, copy into a line, or keep one beyond its request.
struct ProviderCredentials {
  std::string email;
  std::string password;

  ProviderCredentials() = default;
  ProviderCredentials(std::string email_in, std::string password_in)
      : email(std::move(email_in)), password(std::move(password_in)) {}
  ProviderCredentials(const ProviderCredentials&) = delete;
  ProviderCredentials& operator=(const ProviderCredentials&) = delete;
  ProviderCredentials(ProviderCredentials&&) noexcept = default;
  ProviderCredentials& operator=(ProviderCredentials&&) noexcept = default;
  ~ProviderCredentials();
};

// "Basic " and the padded Base64 of email ":" password (RFC 7617).
[[nodiscard]] std::string basic_authorization(const ProviderCredentials& credentials);

// ASCII letters, digits and "-", ".", "_", "~" copied; every other byte "%XX" (upper-case).
[[nodiscard]] std::string percent_encode_component(std::string_view text);

// Host name check: white space trimmed, trailing dots removed, ASCII letters lower-cased;
// then 1 to 253 bytes with a dot, every label 1 to 63 of a-z, 0-9, "-". Else Invalid.
[[nodiscard]] std::expected<std::string, SkerrowError> normalize_host_name(std::string_view text);

// E-mail check: Unicode white space trimmed; then 1 to 254 bytes, no white space or
// control character (U+0000-U+001F, U+007F-U+009F), text before the first "@" and a dot
// after it. Returns the trimmed address, letter case kept. Else Invalid.
[[nodiscard]] std::expected<std::string, SkerrowError>
normalize_email_address(std::string_view text);

// GET `url` with User-Agent first, then `extra_headers` in order; IPv4 only.
[[nodiscard]] ProviderRequest
build_provider_get(std::string url, std::vector<std::pair<std::string, std::string>> extra_headers = {});

// POST `url` with User-Agent, Content-Type: application/json, then `extra_headers`; the
// body is `body` written compactly (object keys in byte order). IPv4 only.
[[nodiscard]] ProviderRequest
build_provider_json_request(std::string url,
                            std::vector<std::pair<std::string, std::string>> extra_headers,
                            const JsonValue& body);

// The account's host list.
[[nodiscard]] ProviderRequest host_list_request(const SkerrowOrigins& origins,
                                                const ProviderCredentials& credentials);

// Whether `label` is free under `domain` (both as given; encoded here).
[[nodiscard]] ProviderRequest availability_request(const SkerrowOrigins& origins,
                                                   std::string_view label,
                                                   std::string_view domain);

// The address update of `hosts` to `ipv4` and, when given, `ipv6` (written in its
// canonical compressed form).
[[nodiscard]] ProviderRequest build_dyndns_update_request(const SkerrowOrigins& origins,
                                                          const ProviderCredentials& credentials,
                                                          std::span<const std::string> hosts,
                                                          const IpAddress& ipv4,
                                                          const std::optional<IpAddress>& ipv6);

// The reachability check of `port` from outside (the IPv6 probe moves it to the IPv6
// check origin and connects over IPv6 only).
[[nodiscard]] ProviderRequest build_port_check_request(const SkerrowOrigins& origins,
                                                       std::uint16_t port);

} // namespace kestrum
