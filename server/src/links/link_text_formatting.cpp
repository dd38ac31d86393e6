#include "links/link_text_formatting.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::string link_log_text(std::string_view text, bool lower) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto code_point = encoding::next_code_point(text, pos);
    if (!code_point) {
      // A byte that does not start a character stays as it is (the line writer escapes
      // what must be escaped).
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    if (encoding::is_control_code_point(*code_point)) {
      out.push_back(' ');
    } else if (lower && *code_point >= 'A' && *code_point <= 'Z') {
      out.push_back(static_cast<char>(*code_point - 'A' + 'a'));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

void log_link_dialect(std::string_view direction, std::string_view host, std::uint16_t port,
                      std::uint8_t network_build, LinkDialect dialect, std::string_view version) {
  DiagnosticLine("KESTRUM_SERVER_LINK_DIALECT")
      .field("direction", direction)
      .field("host", link_log_text(host, true))
      .field("port", port)
      .field("network_build", network_build == 0 ? "18" : "19")
      .field("dialect", link_dialect_name(dialect))
      .field("version", link_log_text(version, false))
      .emit();
}

std::string peer_ip_text(const boost::asio::ip::tcp::socket& stream) {
  boost::system::error_code error;
  const auto peer = stream.remote_endpoint(error);
  if (error) {
    return {};
  }
  const auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

std::optional<std::string> link_endpoint_text(std::string_view host, std::uint16_t port) {
  std::string text = host.find(':') == std::string_view::npos
                         ? fmt::format("{}:{}", host, port)
                         : fmt::format("[{}]:{}", host, port);
  if (!encoding::is_printable_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

std::string join_with_space(std::string_view first, std::string_view second) {
  if (first.empty()) {
    return std::string(second);
  }
  if (second.empty()) {
    return std::string(first);
  }
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  joined.append(first).append(1, ' ').append(second);
  return joined;
}

} // namespace kestrum
