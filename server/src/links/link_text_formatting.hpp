#pragma once

// Small texts of the server-link code: the diagnostic line that records which dialect a
// peer speaks, the IP address text of a peer, the "host:port" text of a link endpoint
// and the joining of two texts. The link code decides when to use them. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "links/frames/link_dialect.hpp"

namespace kestrum {

// Writes "KESTRUM_SERVER_LINK_DIALECT direction=<direction> host=<host> port=<port>
// network_build=<18 when network_build is 0, else 19> dialect=<name> version=<version>",
// the name being link_dialect_name's.
// The host is written in ASCII lower case; in the host and the version every character
// below U+0020 or from U+007F to U+009F becomes one space, so a peer's texts cannot
// break the line. `direction` is "inbound" for an accepted link, "outbound" for a
// dialled one.
void log_link_dialect(std::string_view direction, std::string_view host, std::uint16_t port,
                      std::uint8_t network_build, LinkDialect dialect, std::string_view version);

// The IP address of the peer of a connected stream, without port: an IPv4-mapped IPv6
// address as its IPv4 dotted form, any other address in its usual text form; empty
// when the system cannot tell the peer's address.
[[nodiscard]] std::string peer_ip_text(const boost::asio::ip::tcp::socket& stream);

// "host:port", or "[host]:port" when the host holds a ":" (an IPv6 literal); none when
// the result would hold a character below U+0020 or from U+007F to U+009F (invalid
// UTF-8 counts as one).
[[nodiscard]] std::optional<std::string> link_endpoint_text(std::string_view host,
                                                            std::uint16_t port);

// `text` as link log lines show a peer's text: each character below U+0020 or from
// U+007F to U+009F as one space, ASCII letters lowered when `lower` is set.
[[nodiscard]] std::string link_log_text(std::string_view text, bool lower);

// `first`, one space and `second`; either alone when the other is empty.
[[nodiscard]] std::string join_with_space(std::string_view first, std::string_view second);

} // namespace kestrum
