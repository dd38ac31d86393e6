#pragma once

// The little XML the UPnP gateway client needs: tag scanning over a device description
// or a SOAP reply, entity (un)escaping, and the LOCATION header of an SSDP reply. No
// parser: gateways write simple, flat documents, and anything these scans miss makes
// the gateway unusable rather than misread. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::upnp {

// `text` without the XML white space (space, tab, CR, LF) at either end.
[[nodiscard]] std::string_view trim_xml_space(std::string_view text);
// "&lt;", "&gt;", "&quot;", "&apos;" replaced, then "&amp;"; nothing else decoded.
[[nodiscard]] std::string xml_unescape(std::string_view text);
// "&" first, then "<", ">", '"', "'".
[[nodiscard]] std::string xml_escape(std::string_view text);

struct XmlStartTag {
  std::size_t after = 0;    // just past its '>'
  std::string_view name;    // the local name (prefix removed)
};

// The next opening tag from `from` on; declarations, comments, processing instructions,
// closing and self-closing tags are passed over.
[[nodiscard]] std::optional<XmlStartTag> next_xml_start_tag(std::string_view text, std::size_t from);
// The position of the "</" of the first closing tag with local name `name` from `from`.
[[nodiscard]] std::optional<std::size_t> find_xml_end_tag(std::string_view text, std::size_t from,
                                                          std::string_view name);
// The raw text between the first opening tag named `name` and the next closing one.
[[nodiscard]] std::optional<std::string_view> xml_element_text(std::string_view text,
                                                               std::string_view name);

// The first LOCATION header's value (name compared without case, value trimmed) when
// is_local_http_url admits it; a later LOCATION line is never considered.
[[nodiscard]] std::optional<std::string> ssdp_location(std::string_view reply);

// "http://" and an IP literal host in the local network: IPv4 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16; IPv6 ::1, fe80::/10, fc00::/7. Host names never qualify.
[[nodiscard]] bool is_local_http_url(std::string_view url);
// The host of an authority-first text (after "http://"), without brackets or port.
[[nodiscard]] std::string_view url_host(std::string_view rest);

} // namespace kestrum::upnp
