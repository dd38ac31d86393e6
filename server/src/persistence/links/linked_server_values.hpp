#pragma once

// The values of a configured linked server (a `linked_servers` row) and the rules they
// follow, shared by the writes that check what a caller gives and the reads that check
// what is stored. Pure and thread-safe.
//
// Stored forms:
//   hostname             normalize_linked_hostname's result: trimmed, ASCII lower case
//   lan_override_ip      NULL, or the canonical text of an IPv4 or IPv6 address
//   compression_mode     "none", "max" or "auto" (exactly; letter case counts)
//   auth_mode            "resolve" or "password" (exactly)
//   tls_fingerprint      NULL, or 64 characters of 0-9 and a-f
//   network_build        "18" or "19"
// Both passwords are stored sealed (persistence/sealing/app_secret.hpp); plaintexts are 1 to
// 1024 bytes, and an empty stored remote password means "none".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/admin_api/admin_api_words.hpp"

namespace kestrum {

// LinkCompressionMode and LinkAuthMode: documents/admin_api/admin_api_words.hpp.

// "none", "max", "auto" / "resolve", "password".
[[nodiscard]] std::string_view link_compression_word(LinkCompressionMode mode) noexcept;
[[nodiscard]] std::string_view link_auth_word(LinkAuthMode mode) noexcept;
// The mode of an exact stored word; none for any other text ("AUTO" included).
[[nodiscard]] std::optional<LinkCompressionMode>
parse_link_compression_mode(std::string_view word) noexcept;
[[nodiscard]] std::optional<LinkAuthMode> parse_link_auth_mode(std::string_view word) noexcept;

// The stored form of a host name: the text without the Unicode white space around it,
// which must then be well-formed UTF-8 of 1 to 253 bytes holding no white space, no
// control character (below U+0020, U+007F to U+009F) and no double quote; ASCII letters
// are lower-cased. None otherwise.
[[nodiscard]] std::optional<std::string> normalize_linked_hostname(std::string_view text);

// The looser host check of the address look-up: the trimmed text when it is 1 to 253
// bytes of well-formed UTF-8 without white space or control characters (letter case
// and quotes are left alone). None otherwise.
[[nodiscard]] std::optional<std::string> normalize_linked_server_host(std::string_view text);

// The refusal of an optional value below.
struct InvalidLinkValue {
  friend bool operator==(const InvalidLinkValue&, const InvalidLinkValue&) = default;
};

// None for an absent or blank text, else the canonical text of the IPv4 or IPv6 address
// the trimmed text spells (dotted quad; the shortest lower-case IPv6 form), else
// refused. A stored value is valid only when it equals its own result.
[[nodiscard]] std::expected<std::optional<std::string>, InvalidLinkValue>
normalize_lan_override_ip(std::optional<std::string_view> text);

// The stored form of a pinned fingerprint: none for an absent or empty text, the text
// itself when it is exactly 64 characters of 0-9 and a-f (upper case is refused).
[[nodiscard]] std::expected<std::optional<std::string>, InvalidLinkValue>
normalize_tls_fingerprint(std::optional<std::string_view> text);

// The checks of stored values: a stored host name equals its own normalised form, a
// stored LAN override is NULL or equals its canonical text (a port is read with
// protocol::check_nonzero_u16, a flag with stored_flag).
[[nodiscard]] bool is_stored_linked_hostname(std::string_view stored);
[[nodiscard]] bool is_stored_lan_override_ip(const std::optional<std::string>& stored);

// Link passwords are 1 to 1024 bytes.
inline constexpr std::size_t kMaxLinkPasswordBytes = 1024;
[[nodiscard]] bool link_password_length_valid(std::string_view password) noexcept;

// "19" for build 19, "18" otherwise.
[[nodiscard]] std::string_view network_build_word(bool build_19) noexcept;

// The key of a row in reports: the host trimmed and ASCII lower-cased, ":" and the
// port in decimal ("peer-a:8888").
[[nodiscard]] std::string link_endpoint_key(std::string_view host, std::uint16_t port);

// The address text of a configured server: "[" host "]:" port ("[peer-a]:8888").
[[nodiscard]] std::string linked_server_address_text(std::string_view host, std::uint16_t port);

// A link address split into its host and port. "[" host "]:" port keeps the host
// between the brackets (which holds no "]"); otherwise the text splits at its last ":"
// and the host must be non-empty without ":" (an IPv6 host needs brackets). The port is
// an optional "+" and ASCII digits of value 1 to 65535. The host is returned as it
// stands. None when the text does not split so.
struct StoredLinkHostPort {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const StoredLinkHostPort&, const StoredLinkHostPort&) = default;
};
[[nodiscard]] std::optional<StoredLinkHostPort> split_host_port(std::string_view text);

} // namespace kestrum
