/*
 * Turns text given for a configured peer into its stored form and tests whether stored text
 * already has that form. The normalizers trim or check a value and rewrite it, and the is_stored
 * checks run the same normalizer on what was read and compare, so writing and reading follow one
 * set of rules. The last functions build and split the texts that join a host and a port. No state
 * is kept between calls, so their order does not matter.
 */
#include "persistence/links/linked_server_values.hpp"

#include <fmt/format.h>

#include "core/enum_words.hpp"
#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxLinkedHostBytes = 253;

// The trimmed host when it is 1 to 253 bytes of UTF-8 without white space or control
// characters, and, with `refuse_quote`, without a double quote.
std::optional<std::string_view> checked_host(std::string_view text, bool refuse_quote) {
  // The limit below applies to the trimmed text and counts bytes, not characters. The view
  // returned points into the caller's text, so both callers copy it into a string.
  const std::string_view host = trim_white_space(text);
  if (host.empty() || host.size() > kMaxLinkedHostBytes) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos < host.size()) {
    // next_code_point moves pos past what it decodes, and nothing else advances this loop.
    // Malformed UTF-8 yields no code point and refuses the whole host.
    const std::optional<char32_t> code_point = encoding::next_code_point(host, pos);
    if (!code_point || encoding::is_control_code_point(*code_point) || is_unicode_white_space(*code_point) ||
        (refuse_quote && *code_point == U'"')) {
      return std::nullopt;
    }
  }
  return host;
}

} // namespace

// The words are the administration documents' (admin_api_words.hpp), which the
// stored columns share.
std::string_view link_compression_word(LinkCompressionMode mode) noexcept {
  return enum_word(JsonWords<LinkCompressionMode>::words, mode, "auto");
}

std::string_view link_auth_word(LinkAuthMode mode) noexcept {
  return enum_word(JsonWords<LinkAuthMode>::words, mode, "password");
}

std::optional<LinkCompressionMode> parse_link_compression_mode(std::string_view word) noexcept {
  return enum_of_word<LinkCompressionMode>(JsonWords<LinkCompressionMode>::words, word);
}

std::optional<LinkAuthMode> parse_link_auth_mode(std::string_view word) noexcept {
  return enum_of_word<LinkAuthMode>(JsonWords<LinkAuthMode>::words, word);
}

std::optional<std::string> normalize_linked_hostname(std::string_view text) {
  const std::optional<std::string_view> host = checked_host(text, true);
  if (!host) {
    return std::nullopt;
  }
  return encoding::ascii_lowercase(*host);
}

std::optional<std::string> normalize_linked_server_host(std::string_view text) {
  const std::optional<std::string_view> host = checked_host(text, false);
  if (!host) {
    return std::nullopt;
  }
  return std::string(*host);
}

std::expected<std::optional<std::string>, InvalidLinkValue>
normalize_lan_override_ip(std::optional<std::string_view> text) {
  // An absent text and a blank one both become an empty view here, so both mean "no override" and
  // neither is an error.
  const std::string_view trimmed = text ? trim_white_space(*text) : std::string_view();
  if (trimmed.empty()) {
    return std::optional<std::string>();
  }
  const std::optional<IpAddress> address = parse_ip_address(trimmed);
  if (!address) {
    return std::unexpected(InvalidLinkValue{});
  }
  // The text is rebuilt from the parsed address, so different spellings store alike:
  // "0:0:0:0:0:0:0:1" becomes "::1".
  return std::optional<std::string>(ip_address_text(*address));
}

std::expected<std::optional<std::string>, InvalidLinkValue>
normalize_tls_fingerprint(std::optional<std::string_view> text) {
  if (!text || text->empty()) {
    return std::optional<std::string>();
  }
  // Nothing is trimmed here: a fingerprint with a blank beside it is 65 characters long and is
  // refused.
  if (text->size() != 64) {
    return std::unexpected(InvalidLinkValue{});
  }
  for (const char c : *text) {
    if (!encoding::is_lower_hex_digit(c)) {
      return std::unexpected(InvalidLinkValue{});
    }
  }
  return std::optional<std::string>(std::string(*text));
}

bool is_stored_linked_hostname(std::string_view stored) {
  const std::optional<std::string> normalized = normalize_linked_hostname(stored);
  // A stored "Peer-A" normalizes to "peer-a", which differs from it, so it does not count as a
  // stored form.
  return normalized && *normalized == stored;
}

bool is_stored_lan_override_ip(const std::optional<std::string>& stored) {
  if (!stored) {
    return true;
  }
  auto canonical = normalize_lan_override_ip(*stored);
  // Three conditions in order: the text was not refused, it was not blank, and it is already
  // canonical. A stored blank text therefore fails, and NULL is the one stored form of "no
  // override".
  return canonical && *canonical && **canonical == *stored;
}

bool link_password_length_valid(std::string_view password) noexcept {
  return !password.empty() && password.size() <= kMaxLinkPasswordBytes;
}

std::string_view network_build_word(bool build_19) noexcept {
  return build_19 ? "19" : "18";
}

std::string link_endpoint_key(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}", encoding::ascii_lowercase(trim_white_space(host)), port);
}

std::string linked_server_address_text(std::string_view host, std::uint16_t port) {
  // Brackets go around every host, not just IPv6 ones, so split_host_port can find its end at
  // "]:".
  return fmt::format("[{}]:{}", host, port);
}

std::optional<StoredLinkHostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // For "[fe80::1]:8888", close is 8: the host is the 7 characters from index 1, and the port
    // text starts at index 10.
    host = text.substr(1, close - 1);
    // The first "]:" ended the host, but a lone "]" may still precede it: "[a]b]:80" gives "a]b"
    // and is refused.
    if (host.find(']') != std::string_view::npos) {
      return std::nullopt;
    }
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    // "::1:80" splits at its last colon and leaves "::1", whose own colons make the split
    // ambiguous, so it is refused.
    if (host.empty() || host.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    port_text = text.substr(colon + 1);
  }
  // The bound of 65535 makes the narrowing cast below lossless; zero fits the bound and needs its
  // own test.
  const std::optional<std::uint64_t> port = encoding::parse_unsigned_decimal(port_text, 65535);
  if (!port || *port == 0) {
    return std::nullopt;
  }
  return StoredLinkHostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

} // namespace kestrum
