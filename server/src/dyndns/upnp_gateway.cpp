#include "dyndns/upnp_gateway.hpp"

#include <fmt/format.h>

#include "core/public_ipv4.hpp"
#include "dyndns/upnp_xml.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum::upnp {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

// The text after "http://" up to the first '#', '/' or '?'.
std::string_view url_authority(std::string_view url) {
  const std::string_view rest = url.substr(kHttpScheme.size());
  return rest.substr(0, rest.find_first_of("#/?"));
}

SoapRequest soap_request(std::string_view service_type, std::string_view action,
                         std::string_view arguments) {
  return SoapRequest{
      fmt::format("\"{}#{}\"", service_type, action),
      fmt::format(R"(<?xml version="1.0"?><s:Envelope xmlns:s="{}" s:encodingStyle="{}">)"
                  R"(<s:Body><u:{} xmlns:u="{}">{}</u:{}></s:Body></s:Envelope>)",
                  kSoapEnvelope, kSoapEncoding, action, service_type, arguments, action)};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

const std::vector<std::string_view>& ssdp_search_targets() {
  static const std::vector<std::string_view> targets{
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1",
  };
  return targets;
}

std::string m_search_request(std::string_view target) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                     "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n",
                     target);
}

std::optional<UpnpGateway> select_wan_connection_service(std::string_view description,
                                                         std::string_view location) {
  std::optional<UpnpGateway> ppp;
  std::size_t from = 0;
  while (const std::optional<XmlStartTag> tag = next_xml_start_tag(description, from)) {
    from = tag->after;
    if (tag->name != "service") {
      continue;
    }
    const std::optional<std::size_t> end = find_xml_end_tag(description, tag->after, "service");
    if (!end) {
      break;
    }
    const std::string_view service = description.substr(tag->after, *end - tag->after);
    from = *end;
    const std::optional<std::string_view> type_text = xml_element_text(service, "serviceType");
    std::string type = xml_unescape(type_text.value_or(""));
    const bool ip = type.find(":WANIPConnection:") != std::string::npos;
    if (!ip && type.find(":WANPPPConnection:") == std::string::npos) {
      continue;
    }
    const std::optional<std::string_view> control_text = xml_element_text(service, "controlURL");
    if (!control_text || !location.starts_with(kHttpScheme)) {
      continue;
    }
    const std::string control(trim_xml_space(xml_unescape(*control_text)));
    const std::string_view after = location.substr(kHttpScheme.size());
    const std::size_t slash = after.find('/');
    const std::string_view authority = after.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "/" : after.substr(slash);
    std::string resolved;
    if (control.starts_with("http://") || control.starts_with("https://")) {
      resolved = control;
    } else if (control.starts_with('/')) {
      resolved = fmt::format("http://{}{}", authority, control);
    } else {
      resolved = fmt::format("http://{}{}{}", authority, path.substr(0, path.rfind('/') + 1), control);
    }
    if (!resolved.starts_with(kHttpScheme) ||
        !encoding::ascii_iequals(url_authority(resolved), authority)) {
      continue;
    }
    UpnpGateway gateway{std::move(type), std::move(resolved)};
    if (ip) {
      return gateway;
    }
    if (!ppp) {
      ppp = std::move(gateway);
    }
  }
  return ppp;
}

std::optional<UpnpGateway> discover_gateway(SsdpSearch& search, UpnpHttp& http) {
  for (const std::string_view target : ssdp_search_targets()) {
    for (const std::string& reply : search.search(m_search_request(target))) {
      const std::optional<std::string> location = ssdp_location(reply);
      if (!location) {
        continue;
      }
      const std::optional<std::string> description = http.get_text(*location);
      if (!description) {
        continue;
      }
      if (auto gateway = select_wan_connection_service(*description, *location)) {
        return gateway;
      }
    }
  }
  return std::nullopt;
}

SoapRequest add_port_mapping_request(std::string_view service_type, std::uint16_t port,
                                     const IpAddress& client, std::string_view description,
                                     std::uint32_t lease) {
  return soap_request(
      service_type, "AddPortMapping",
      fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort>"
                  "<NewProtocol>TCP</NewProtocol><NewInternalPort>{0}</NewInternalPort>"
                  "<NewInternalClient>{1}</NewInternalClient><NewEnabled>1</NewEnabled>"
                  "<NewPortMappingDescription>{2}</NewPortMappingDescription>"
                  "<NewLeaseDuration>{3}</NewLeaseDuration>",
                  port, ip_address_text(client), xml_escape(description), lease));
}

SoapRequest delete_port_mapping_request(std::string_view service_type, std::uint16_t port) {
  return soap_request(service_type, "DeletePortMapping",
                      fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}"
                                  "</NewExternalPort><NewProtocol>TCP</NewProtocol>",
                                  port));
}

SoapRequest get_external_ip_request(std::string_view service_type) {
  return soap_request(service_type, "GetExternalIPAddress", "");
}

std::optional<UpnpFault> upnp_fault(std::string_view body) {
  const std::optional<std::string_view> text = xml_element_text(body, "errorCode");
  if (!text) {
    return std::nullopt;
  }
  std::string_view digits = trim_xml_space(*text);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  const auto code = static_cast<std::uint16_t>(value);
  if (code == 718) {
    return UpnpFault{UpnpRefusal::Conflict, code};
  }
  if (code == 725) {
    return UpnpFault{UpnpRefusal::Lease, code};
  }
  return UpnpFault{UpnpRefusal::Other, code};
}

std::string_view UpnpMappingOutcome::word() const noexcept {
  switch (kind) {
  case Kind::Mapped: return "mapped";
  case Kind::MappedBehindNat: return "mapped_behind_nat";
  case Kind::NoGateway: return "no_gateway";
  case Kind::Refused:
    switch (refusal.kind) {
    case UpnpRefusal::Conflict: return "refused_conflict";
    case UpnpRefusal::Lease: return "refused_lease";
    case UpnpRefusal::Other: return "refused";
    }
    return "refused";
  case Kind::Failed: return "failed";
  }
  return "failed";
}

std::optional<UpnpFault> add_port_mapping(UpnpHttp& http, const UpnpGateway& gateway,
                                          std::uint16_t port, const IpAddress& client,
                                          std::uint32_t lease) {
  const std::optional<SoapReply> reply = http.post_soap(
      gateway.control_url,
      add_port_mapping_request(gateway.service_type, port, client, kUpnpMappingDescription, lease));
  if (!reply) {
    return UpnpFault{};
  }
  if (is_success(reply->status)) {
    return upnp_fault(reply->body);
  }
  return upnp_fault(reply->body).value_or(UpnpFault{});
}

UpnpMappingOutcome query_external_address(UpnpHttp& http, const UpnpGateway& gateway) {
  UpnpMappingOutcome mapped{UpnpMappingOutcome::Kind::Mapped, std::nullopt, {}};
  const std::optional<SoapReply> reply =
      http.post_soap(gateway.control_url, get_external_ip_request(gateway.service_type));
  if (!reply || !is_success(reply->status) || upnp_fault(reply->body)) {
    return mapped;
  }
  const std::optional<std::string_view> text = xml_element_text(reply->body, "NewExternalIPAddress");
  if (!text) {
    return mapped;
  }
  const std::optional<IpAddress> address = parse_ipv4_address(trim_xml_space(*text));
  if (!address || address->v4_number() == 0) {
    return mapped;
  }
  if (!is_public_ipv4(*address)) {
    mapped.kind = UpnpMappingOutcome::Kind::MappedBehindNat;
  }
  mapped.external_address = address;
  return mapped;
}

UpnpMappingOutcome map_port(UpnpHttp& http, const UpnpGateway& gateway, std::uint16_t port,
                            const IpAddress& client) {
  std::optional<UpnpFault> refused = add_port_mapping(http, gateway, port, client, kUpnpLeaseSeconds);
  if (refused && refused->kind == UpnpRefusal::Lease) {
    refused = add_port_mapping(http, gateway, port, client, 0);
  }
  if (!refused) {
    return query_external_address(http, gateway);
  }
  return UpnpMappingOutcome{UpnpMappingOutcome::Kind::Refused, std::nullopt, *refused};
}

} // namespace kestrum::upnp
