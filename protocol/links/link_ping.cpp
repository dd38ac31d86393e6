#include "protocol/links/link_ping.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "encoding/unsigned_decimal.hpp"

namespace kestrum::protocol {

namespace {

std::optional<std::int64_t> read_signed_64(std::string_view field) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.starts_with('+')) { // one sign only
    return std::nullopt;
  }
  // A negative value may reach one past the positive maximum.
  const auto magnitude = encoding::parse_unsigned_decimal(field, negative ? kMax + 1 : kMax);
  if (!magnitude) {
    return std::nullopt;
  }
  if (negative) {
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint32_t> read_unsigned_32(std::string_view field) noexcept {
  const auto value =
      encoding::parse_unsigned_decimal(field, std::numeric_limits<std::uint32_t>::max());
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

std::string numbers_payload(std::int64_t server_id, std::uint32_t number) {
  std::string payload;
  payload += fmt::format_int(server_id).str();
  payload += ' ';
  payload += fmt::format_int(number).str();
  return payload;
}

} // namespace

DecodeOutcome<LinkPing> decode_link_ping(const Frame& frame) {
  if (!frame.is(MessageType::LinkPing)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  const auto server_id = read_signed_64(tokens[0].in(payload));
  const auto number = read_unsigned_32(tokens[1].in(payload));
  if (!server_id || !number) {
    return Malformed{};
  }
  LinkPing ping{*server_id, *number, std::nullopt};
  const bool marked = tokens.size() >= 3 && tokens[2].in(payload) == "pingall";
  if (marked && tokens.size() == 5) {
    ping.pingall = PingAllPair{tokens[3].in(payload), tokens[4].in(payload)};
  } else if (marked && tokens.size() == 4 && payload.ends_with(' ') && !payload.ends_with("  ")) {
    // The writer put an empty second text after the last space.
    ping.pingall = PingAllPair{tokens[3].in(payload), payload.substr(payload.size())};
  }
  return ping;
}

std::optional<Frame> encode_link_ping(std::int64_t server_id, std::uint32_t number) {
  if (server_id == 0 || number == 0) {
    return std::nullopt;
  }
  return Frame{wire(MessageType::LinkPing),
               SharedBytes::freeze(numbers_payload(server_id, number))};
}

std::optional<Frame> encode_link_ping_all(std::int64_t server_id, std::uint32_t number,
                                          std::string_view first, std::string_view second) {
  if (server_id == 0 || number == 0 || first.empty()) {
    return std::nullopt;
  }
  std::string payload = numbers_payload(server_id, number);
  payload.reserve(payload.size() + 9 + first.size() + 1 + second.size());
  payload += " pingall ";
  payload += first;
  payload += ' ';
  payload += second;
  return Frame{wire(MessageType::LinkPing), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
