#include "dyndns/upnp_xml.hpp"

#include <array>
#include <utility>

#include "core/network_address.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum::upnp {
namespace {

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The five predefined entities, "&amp;" first: escaping goes through them in this order
// (no '&' it writes is escaped again), unescaping in the reverse one (so "&amp;lt;"
// becomes "&lt;", not "<").
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kXmlEntities{{
    {"&", "&amp;"},
    {"<", "&lt;"},
    {">", "&gt;"},
    {"\"", "&quot;"},
    {"'", "&apos;"},
}};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool in_v4_network(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool is_local_literal(const IpAddress& address) {
  if (address.is_v4()) {
    const std::uint32_t n = address.v4_number();
    return in_v4_network(n, 0x0A000000, 8) || in_v4_network(n, 0x7F000000, 8) ||
           in_v4_network(n, 0xA9FE0000, 16) || in_v4_network(n, 0xAC100000, 12) ||
           in_v4_network(n, 0xC0A80000, 16);
  }
  const auto& o = address.octets;
  constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return o == loopback || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) || (o[0] & 0xFE) == 0xFC;
}

} // namespace

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_xml_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  for (auto entity = kXmlEntities.rbegin(); entity != kXmlEntities.rend(); ++entity) {
    replace_every(out, entity->second, entity->first);
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out(text);
  for (const auto& [character, entity] : kXmlEntities) {
    replace_every(out, character, entity);
  }
  return out;
}

std::optional<XmlStartTag> next_xml_start_tag(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const std::size_t open = text.find('<', from);
    if (open == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    from = close + 1;
    if (inner.empty() || inner.front() == '!' || inner.front() == '/' || inner.front() == '?' ||
        inner.back() == '/') {
      continue;
    }
    std::size_t end = 0;
    while (end < inner.size() && !is_xml_space(inner[end])) {
      ++end;
    }
    return XmlStartTag{from, local_name(inner.substr(0, end))};
  }
  return std::nullopt;
}

std::optional<std::size_t> find_xml_end_tag(std::string_view text, std::size_t from,
                                            std::string_view name) {
  while (from < text.size()) {
    const std::size_t open = text.find("</", from);
    if (open == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t close = text.find('>', open + 2);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    if (local_name(trim_xml_space(text.substr(open + 2, close - open - 2))) == name) {
      return open;
    }
    from = close + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view name) {
  std::size_t from = 0;
  while (const std::optional<XmlStartTag> tag = next_xml_start_tag(text, from)) {
    if (tag->name == name) {
      const std::optional<std::size_t> end = find_xml_end_tag(text, tag->after, name);
      if (!end) {
        return std::nullopt;
      }
      return text.substr(tag->after, *end - tag->after);
    }
    from = tag->after;
  }
  return std::nullopt;
}

std::optional<std::string> ssdp_location(std::string_view reply) {
  while (!reply.empty()) {
    const std::size_t end = reply.find('\n');
    const std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    if (!encoding::ascii_iequals(trim_xml_space(line.substr(0, colon)), "location")) {
      continue;
    }
    const std::string_view value = trim_xml_space(line.substr(colon + 1));
    if (!is_local_http_url(value)) {
      return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

bool is_local_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) {
    return false;
  }
  const std::optional<IpAddress> host = parse_ip_address(url_host(url.substr(scheme.size())));
  return host && is_local_literal(*host);
}

std::string_view url_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("#/?"));
  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    bool digits = !port.empty();
    for (const char c : port) {
      digits = digits && c >= '0' && c <= '9';
    }
    const bool bracketed = colon > 0 && authority[colon - 1] == ']';
    const bool lone = authority.substr(0, colon).find(':') == std::string_view::npos;
    if (digits && (bracketed || lone)) {
      host = authority.substr(0, colon);
    }
  }
  while (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
  }
  while (!host.empty() && host.back() == ']') {
    host.remove_suffix(1);
  }
  return host;
}

} // namespace kestrum::upnp
