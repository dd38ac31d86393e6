#include "links/frames/link_record_extension.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/email_address.hpp"
#include "core/utc_millis.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "protocol/message_type.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum {

namespace {

// Fields of a server publication that every dialect carries.
constexpr std::size_t kPlainPublicationFields = 8;

// Positions (from 0) in a user record and an 8020 summary.
constexpr std::size_t kUserMarkerField = 18;
constexpr std::size_t kSummaryMarkerField = 8;
constexpr std::size_t kSummaryEmailField = 11;

constexpr std::uint64_t kAnyU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kTerminalFields = 4;

std::string decimal_text(std::int64_t value) { return fmt::format_int(value).str(); }
std::string decimal_text(std::uint64_t value) { return fmt::format_int(value).str(); }

// The address text of a terminal: an IPv4-mapped IPv6 address in dotted form.
std::string terminal_address_text(const std::optional<IpAddress>& address) {
  if (!address) {
    return "-";
  }
  const auto& o = address->octets;
  const bool mapped = address->is_v6() && o[10] == 0xFF && o[11] == 0xFF &&
                      std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (mapped) {
    return fmt::format("{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  }
  return ip_address_text(*address);
}

bool has_marker_at(std::span<const std::string> fields, std::size_t index) {
  return fields.size() > index && fields[index] == kLinkExtensionMarker;
}

} // namespace

std::vector<std::string> encode_user_extension_fields(const UserExtensionFields& fields) {
  std::vector<std::string> texts;
  texts.reserve(6 + kTerminalFields * fields.terminals.size() + 8);
  texts.push_back(decimal_text(static_cast<std::uint64_t>(static_cast<std::uint8_t>(fields.kind + 1))));
  texts.push_back(fields.ipv6_address ? ip_address_text(*fields.ipv6_address) : "-");
  texts.push_back(fields.balance_time ? decimal_text(*fields.balance_time) : "-");
  texts.push_back(decimal_text(static_cast<std::uint64_t>(fields.terminals.size())));
  for (const ExtensionTerminal& terminal : fields.terminals) {
    texts.push_back(terminal_address_text(terminal.address));
    texts.push_back(decimal_text(static_cast<std::uint64_t>(terminal.port)));
    texts.push_back(terminal.client);
    texts.push_back(decimal_text(terminal.id));
  }
  texts.push_back(decimal_text(fields.arrival_time));
  texts.push_back(fields.flag ? "1" : "0");
  if (fields.figures) {
    const auto push_group = [&texts](const std::array<std::uint64_t, 4>& group) {
      for (const std::uint64_t value : group) {
        texts.push_back(decimal_text(value));
      }
    };
    push_group(fields.figures->primary);
    if (fields.figures->secondary) {
      push_group(*fields.figures->secondary);
    }
  }
  return texts;
}

std::optional<UserExtensionFields> read_user_extension(std::span<const std::string> record) {
  if (!has_marker_at(record, kUserMarkerField)) {
    return std::nullopt;
  }
  UserExtensionFields fields;
  std::span<const std::string> rest = record.subspan(kUserMarkerField + 1);
  if (rest.empty()) {
    return fields;
  }
  if (rest[0].size() == 1 && rest[0][0] >= '1' && rest[0][0] <= '4') {
    fields.kind = static_cast<std::uint8_t>(rest[0][0] - '1');
  }
  if (rest.size() > 1) {
    const auto address = parse_ipv6_address(rest[1]);
    if (address) {
      fields.ipv6_address = *address;
    }
  }
  if (rest.size() > 2) {
    fields.balance_time = parse_extension_time(rest[2]);
  }
  if (rest.size() <= 3) {
    return fields;
  }
  const auto count = encoding::parse_unsigned_decimal(rest[3], kAnyU64);
  if (!count) {
    return fields;
  }
  rest = rest.subspan(4);
  const bool room = *count <= rest.size() / kTerminalFields;
  if (room) {
    if (auto terminals = parse_extension_entries(rest, *count)) {
      fields.terminals = std::move(*terminals);
    }
  }
  // The fields after the terminals stand where N puts them even when a terminal failed.
  if (!room) {
    return fields;
  }
  rest = rest.subspan(static_cast<std::size_t>(*count) * kTerminalFields);
  if (!rest.empty()) {
    fields.arrival_time = encoding::parse_unsigned_decimal(rest[0], kAnyU64).value_or(0);
  }
  if (rest.size() > 1) {
    fields.flag = rest[1] == "1";
  }
  if (rest.size() > 2) {
    fields.figures = protocol::parse_extension_figures(rest.subspan(2));
  }
  return fields;
}

std::optional<std::vector<ExtensionTerminal>>
parse_extension_entries(std::span<const std::string> texts, std::uint64_t count) {
  if (count > texts.size() / kTerminalFields) {
    return std::nullopt;
  }
  std::vector<ExtensionTerminal> terminals;
  terminals.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::string> group = texts.subspan(i * kTerminalFields, kTerminalFields);
    ExtensionTerminal terminal;
    if (group[0] != "-") {
      terminal.address = parse_ip_address(group[0]);
      if (!terminal.address) {
        return std::nullopt;
      }
    }
    const auto port = encoding::parse_unsigned_decimal(group[1], 65535);
    const auto id = encoding::parse_unsigned_decimal(group[3], kAnyU64);
    if (!port || !id) {
      return std::nullopt;
    }
    terminal.port = static_cast<std::uint16_t>(*port);
    terminal.client = group[2];
    terminal.id = *id;
    terminals.push_back(std::move(terminal));
  }
  return terminals;
}

std::optional<std::int64_t> parse_extension_time(std::string_view text) noexcept {
  return protocol::parse_signed_decimal(text, 0, kLastUtcMillis);
}

std::pair<std::string, std::string>
extension_pair_texts(const std::optional<RegisteredActivity>& activity) {
  if (!activity) {
    return {"-", "-"};
  }
  return {decimal_text(static_cast<std::int64_t>(activity->first)), decimal_text(activity->second)};
}

std::optional<RegisteredActivity>
read_8020_extension_numbers(std::span<const std::string> summary) {
  if (!has_marker_at(summary, kSummaryMarkerField) || summary.size() < kSummaryMarkerField + 3) {
    return std::nullopt;
  }
  const auto first = protocol::parse_signed_decimal(summary[kSummaryMarkerField + 1],
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
  const auto time = parse_extension_time(summary[kSummaryMarkerField + 2]);
  if (!first || !time) {
    return std::nullopt;
  }
  return RegisteredActivity{static_cast<std::int32_t>(*first), *time};
}

Registered8020Email read_8020_email_field(std::span<const std::string> summary) {
  using Kind = Registered8020Email::Kind;
  if (!has_marker_at(summary, kSummaryMarkerField)) {
    return {Kind::NoExtension, {}};
  }
  if (summary.size() <= kSummaryEmailField) {
    return {Kind::TooShort, {}};
  }
  const std::string& field = summary[kSummaryEmailField];
  if (field == "-") {
    return {Kind::Absent, {}};
  }
  auto address = parse_email_address(field);
  if (!address) {
    return {Kind::Invalid, {}};
  }
  return {Kind::Address, std::move(*address)};
}

std::optional<LinkFrame> adapt_server_publication(const LinkFrame& frame, LinkDialect dialect) {
  if (!frame.is(protocol::MessageType::LinkServerPublication) || dialect == LinkDialect::Kestrum) {
    return frame;
  }
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList fields = protocol::tokenize_payload(payload);
  if (fields.size() <= kPlainPublicationFields) {
    return frame;
  }
  std::size_t cut = fields[kPlainPublicationFields].start;
  // A quoted field's range starts after its opening quote.
  if (cut > 0 && payload[cut - 1] == '"') {
    --cut;
  }
  if (cut == 0 || payload[cut - 1] != ' ') {
    return std::nullopt;
  }
  return LinkFrame{frame.message_type, frame.payload.slice(0, cut - 1)};
}

} // namespace kestrum
