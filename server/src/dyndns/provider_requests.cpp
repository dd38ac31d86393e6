#include "dyndns/provider_requests.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxEmailBytes = 254;

SkerrowError invalid_input() { return SkerrowError{SkerrowError::Kind::Invalid, {}, {}}; }

bool is_loopback_host(std::string_view host) noexcept {
  if (host == "[::1]") {
    return true;
  }
  const std::optional<IpAddress> address = parse_ipv4_address(host);
  return address && address->octets[0] == 127;
}

std::string origin_from_environment(std::string_view variable, std::string_view built_in) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) {
    return std::string(built_in);
  }
  if (!is_loopback_origin(value)) {
    DiagnosticLine("KESTRUM_SKERROW_ORIGIN_REFUSED")
        .field("variable", variable)
        .field("error", "not-a-loopback-origin")
        .emit();
    return std::string(built_in);
  }
  DiagnosticLine("KESTRUM_SKERROW_ORIGIN_OVERRIDE").field("variable", variable).field("origin", value).emit();
  return value;
}

} // namespace

namespace {

// An origin's host and port texts (no port when there is no ":" after the host); none
// without an "http://" or "https://" scheme.
struct OriginParts {
  std::string_view host;
  std::optional<std::string_view> port;
};

std::optional<OriginParts> split_origin(std::string_view origin) noexcept {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return std::nullopt;
  }
  const std::size_t colon = rest.starts_with('[') ? rest.find("]:") : rest.find(':');
  if (colon == std::string_view::npos) {
    return OriginParts{rest, std::nullopt};
  }
  const std::size_t port_at = rest.starts_with('[') ? colon + 2 : colon + 1;
  return OriginParts{rest.substr(0, port_at - 1), rest.substr(port_at)};
}

} // namespace

std::string_view origin_host_name(std::string_view origin) noexcept {
  const std::optional<OriginParts> parts = split_origin(origin);
  return parts ? parts->host : origin;
}

bool is_loopback_origin(std::string_view origin) noexcept {
  const std::optional<OriginParts> parts = split_origin(origin);
  if (!parts) {
    return false;
  }
  if (const std::optional<std::string_view> port = parts->port) {
    if (port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(*port)) > 65535) {
      return false;
    }
  }
  return is_loopback_host(parts->host);
}

SkerrowOrigins resolve_skerrow_origins() {
  return SkerrowOrigins{origin_from_environment(kSkerrowOriginVariable, kSkerrowProviderOrigin),
                        origin_from_environment(kSkerrowIpv6OriginVariable, kSkerrowIpv6CheckOrigin)};
}

ProviderCredentials::~ProviderCredentials() { wipe_secret(password); }

std::string basic_authorization(const ProviderCredentials& credentials) {
  std::string joined;
  joined.reserve(credentials.email.size() + 1 + credentials.password.size());
  joined.append(credentials.email).append(":").append(credentials.password);
  std::string value = "Basic " + encoding::encode_base64(joined);
  wipe_secret(joined);
  return value;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = encoding::is_ascii_alnum(c) || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::expected<std::string, SkerrowError> normalize_host_name(std::string_view text) {
  text = trim_white_space(text);
  while (text.ends_with('.')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::unexpected(invalid_input());
  }
  std::string name = encoding::ascii_lowercase(text);
  if (name.size() > kMaxHostNameBytes || name.find('.') == std::string::npos) {
    return std::unexpected(invalid_input());
  }
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::size_t length = i - label_start;
      if (length == 0 || length > kMaxLabelBytes) {
        return std::unexpected(invalid_input());
      }
      label_start = i + 1;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return std::unexpected(invalid_input());
    }
  }
  return name;
}

std::expected<std::string, SkerrowError> normalize_email_address(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.size() > kMaxEmailBytes) {
    return std::unexpected(invalid_input());
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = encoding::next_code_point(text, pos);
    if (!c || is_unicode_white_space(*c) || encoding::is_control_code_point(*c)) {
      return std::unexpected(invalid_input());
    }
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 ||
      text.substr(at + 1).find('.') == std::string_view::npos) {
    return std::unexpected(invalid_input());
  }
  return std::string(text);
}

ProviderRequest build_provider_get(std::string url,
                                   std::vector<std::pair<std::string, std::string>> extra_headers) {
  ProviderRequest request;
  request.url = std::move(url);
  request.headers.reserve(1 + extra_headers.size());
  request.headers.emplace_back("User-Agent", std::string(kSkerrowUserAgent));
  for (auto& header : extra_headers) {
    request.headers.push_back(std::move(header));
  }
  request.method = ProviderRequest::Method::Get;
  return request;
}

ProviderRequest
build_provider_json_request(std::string url,
                            std::vector<std::pair<std::string, std::string>> extra_headers,
                            const JsonValue& body) {
  ProviderRequest request;
  request.url = std::move(url);
  request.headers.reserve(2 + extra_headers.size());
  request.headers.emplace_back("User-Agent", std::string(kSkerrowUserAgent));
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : extra_headers) {
    request.headers.push_back(std::move(header));
  }
  request.body = body.to_json_text();
  request.method = ProviderRequest::Method::Post;
  return request;
}

ProviderRequest host_list_request(const SkerrowOrigins& origins,
                                  const ProviderCredentials& credentials) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", basic_authorization(credentials));
  return build_provider_get(fmt::format("{}{}/hosts", origins.api, kSkerrowApiPrefix),
                            std::move(headers));
}

ProviderRequest availability_request(const SkerrowOrigins& origins, std::string_view label,
                                     std::string_view domain) {
  return build_provider_get(fmt::format("{}{}/hostnames/availability?name={}&domain={}",
                                        origins.api, kSkerrowApiPrefix,
                                        percent_encode_component(label),
                                        percent_encode_component(domain)));
}

ProviderRequest build_dyndns_update_request(const SkerrowOrigins& origins,
                                            const ProviderCredentials& credentials,
                                            std::span<const std::string> hosts,
                                            const IpAddress& ipv4,
                                            const std::optional<IpAddress>& ipv6) {
  std::string names;
  for (const std::string& host : hosts) {
    if (!names.empty()) {
      names.push_back(',');
    }
    names.append(percent_encode_component(host));
  }
  std::string address = ip_address_text(ipv4);
  if (ipv6) {
    address.append(",").append(ip_address_text(*ipv6));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", basic_authorization(credentials));
  return build_provider_get(
      fmt::format("{}/nic/update?hostname={}&myip={}", origins.api, names, address),
      std::move(headers));
}

ProviderRequest build_port_check_request(const SkerrowOrigins& origins, std::uint16_t port) {
  JsonValue::Object body;
  body.emplace("port", port);
  return build_provider_json_request(fmt::format("{}/api/port-check", origins.api), {},
                                     JsonValue(std::move(body)));
}

} // namespace kestrum
