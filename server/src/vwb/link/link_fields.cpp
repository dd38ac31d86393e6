#include "vwb/link/link_fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "encoding/base64.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::vwb_link {

namespace {

// The longest credential a peer may name (the clients' limit).
constexpr std::size_t kLongestLinkCredential = 1023;

// Splits `text` (already known to be UTF-8) into tokens; false on an empty token or too
// many of them.
bool split_into(std::string_view text, Tokens& tokens) noexcept {
  tokens.count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    const std::string_view token =
        text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (token.empty() || tokens.count == kMaxLayoutTokens) {
      return false;
    }
    tokens.items[tokens.count++] = token;
    if (space == std::string_view::npos) {
      return true;
    }
    start = space + 1;
  }
}

} // namespace

Tokens split_tokens(std::string_view body) noexcept {
  Tokens tokens;
  tokens.valid = encoding::is_valid_utf8(body) && split_into(body, tokens);
  return tokens;
}

std::optional<Header> split_vwb_link_header(std::string_view body, std::size_t count) noexcept {
  if (count == 0 || count > kMaxLayoutTokens) {
    return std::nullopt;
  }
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    const std::size_t space = body.find(' ', seen == 0 ? 0 : end + 1);
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    end = space;
  }
  const std::string_view head = body.substr(0, end);
  Header header;
  if (!encoding::is_valid_utf8(head) || !split_into(head, header.tokens) ||
      header.tokens.count != count) {
    return std::nullopt;
  }
  header.tokens.valid = true;
  header.tail = body.substr(end + 1);
  return header;
}

std::optional<std::uint64_t> parse_vwb_u64(std::string_view token) noexcept {
  if (token.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_vwb_i64(std::string_view token) noexcept {
  const auto value = parse_vwb_u64(token);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value);
}

std::optional<std::optional<std::int64_t>> parse_vwb_optional_i64(std::string_view token) noexcept {
  if (token == "-") {
    return std::optional<std::int64_t>();
  }
  const auto value = parse_vwb_i64(token);
  if (!value) {
    return std::nullopt;
  }
  return std::optional<std::int64_t>(*value);
}

std::optional<std::uint8_t> parse_vwb_fragment_index(std::string_view token) noexcept {
  const auto value = parse_vwb_u64(token);
  if (!value || *value > 254) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*value);
}

std::optional<double> parse_vwb_online_rate(std::string_view token) noexcept {
  double value = 0.0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value) ||
      value < 0.0 || value > 1.0) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> parse_vwb_flag(std::string_view token) noexcept {
  if (token == "0") {
    return false;
  }
  if (token == "1") {
    return true;
  }
  return std::nullopt;
}

std::optional<VwbOwnerIdentity> parse_vwb_identity(std::string_view username_key,
                                                   std::string_view owner_key) {
  const auto key = parse_key_hex<32>(owner_key);
  if (username_key.empty() || username_key.find(' ') != std::string_view::npos || !key) {
    return std::nullopt;
  }
  return VwbOwnerIdentity{std::string(username_key), *key};
}

std::optional<RecordKind> parse_vwb_tombstone_kind(std::string_view token) noexcept {
  for (const RecordKind kind : {RecordKind::Owner, RecordKind::Device, RecordKind::Object,
                                RecordKind::Fragment, RecordKind::Holder, RecordKind::Decay}) {
    if (record_kind_text(kind) == token) {
      return kind;
    }
  }
  return std::nullopt;
}

bool check_credential_id(std::string_view text) {
  if (text.empty() || text.size() > (kLongestLinkCredential * 4 + 2) / 3) {
    return false;
  }
  const auto decoded = encoding::decode_base64url(text);
  return decoded && !decoded->empty() && decoded->size() <= kLongestLinkCredential;
}

void append_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_optional_i64(std::string& out, const std::optional<std::int64_t>& value) {
  if (value && *value >= 0) {
    append_u64(out, static_cast<std::uint64_t>(*value));
  } else if (value) {
    out.push_back('0'); // stored times below 0 are never written as a sign
  } else {
    out.push_back('-');
  }
}

void append_rate(std::string& out, double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) {
    out.push_back('0');
    return;
  }
  if (rate >= 1.0) {
    out.push_back('1');
    return;
  }
  // Shortest round trip in fixed notation: at most 17 significant digits after at most
  // 324 leading zeros.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed);
  out.append(text, result.ptr);
}

void append_identity(std::string& out, const VwbOwnerIdentity& identity) {
  out.append(identity.username_key);
  out.push_back(' ');
  append_key(out, identity.owner_key);
}

std::string format_vwb_identity(const VwbOwnerIdentity& identity) {
  std::string out;
  out.reserve(identity.username_key.size() + 65);
  append_identity(out, identity);
  return out;
}

} // namespace kestrum::vwb_link
