#include "links/frames/registered_account_row.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/email_address.hpp"
#include "core/user_level.hpp"
#include "encoding/cp932.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "links/frames/link_user_record.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;

constexpr std::size_t kSummaryFields = 8;
constexpr std::size_t kShortRowFields = 8;
constexpr std::size_t kLongRowFields = 11;
constexpr std::int64_t kUnreadableRowTime = 946702800;

std::uint8_t row_level(std::string_view text) {
  const auto level = protocol::parse_signed_decimal(text, 0, user_level_number(UserLevel::Console));
  return level ? static_cast<std::uint8_t>(*level) : 1;
}

std::int32_t lenient_i32(std::string_view text) {
  const auto value = protocol::parse_signed_decimal(text, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
  return value ? static_cast<std::int32_t>(*value) : 0;
}

std::int64_t positive_or_zero(std::string_view text) {
  const auto value = protocol::parse_link_number(text);
  return value && *value > 0 ? *value : 0;
}

std::int64_t row_time(std::string_view text) {
  const auto value = protocol::parse_link_number(text);
  if (!value) {
    return kUnreadableRowTime;
  }
  return *value < 1 ? 0 : *value;
}

bool low_four_state_bits(LinkDialect dialect) noexcept {
  return dialect == LinkDialect::RozuzUdo23 || dialect == LinkDialect::Vantrel;
}

bool append_summary_item(std::string& payload, std::string_view text) {
  if (!payload.empty()) {
    payload += ' ';
  }
  return append_quoted_item(payload, text);
}

void append_summary_number(std::string& payload, std::uint64_t value) {
  payload += ' ';
  const fmt::format_int digits(value);
  payload.append(digits.data(), digits.size());
}

// The summary's eight items, or none when the name has no CP932 form. `room` is what the
// caller appends after them, so the buffer never grows and leaves no copy of the
// credential behind.
std::optional<std::string> summary_items(const RegisteredAccountSummary& summary,
                                         std::size_t room) {
  auto name = encoding::encode_cp932(summary.name);
  if (!name) {
    return std::nullopt;
  }
  constexpr std::size_t kNumbersRoom = 6 * 21 + 4 * 3;
  std::string payload;
  payload.reserve(name->size() + summary.credential.size() + kNumbersRoom + room);
  if (!append_summary_item(payload, *name) ||
      !append_summary_item(payload, summary.credential.view())) {
    wipe_secret(payload);
    return std::nullopt;
  }
  payload += ' ';
  payload += fmt::format_int(summary.level).c_str();
  append_summary_number(payload, summary.number_a);
  append_summary_number(payload, summary.number_b);
  // c is read back as a signed 32-bit decimal: its low 32 bits are written that way, so
  // an address whose top octet is above 127 does not come back as 0.
  payload += ' ';
  payload +=
      fmt::format_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(summary.number_c)))
          .c_str();
  append_summary_number(payload, summary.number_d);
  append_summary_number(payload, summary.state);
  return payload;
}

LinkFrame summary_frame(std::string&& payload) {
  return LinkFrame{protocol::wire(MessageType::LinkRegisteredSummary),
                   protocol::SharedBytes::freeze(std::move(payload))};
}

// The online rate of field 13: a finite decimal number written whole.
std::optional<double> online_rate(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The fields of a frame of `type` that carries a credential in field 1: none for another
// type, fields that do not decode or fewer than `least` (the credential wiped then).
std::optional<std::vector<std::string>> credential_fields(const LinkFrame& frame, MessageType type,
                                                          bool utf8, std::size_t least) {
  if (!frame.is(type)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (fields && fields->size() < least) {
    if (fields->size() > 1) {
      wipe_secret((*fields)[1]);
    }
    return std::nullopt;
  }
  return fields;
}

// Fields 1 to 8 of either form.
RegisteredAccountRow row_head(std::vector<std::string>& f, bool whole_state) {
  RegisteredAccountRow row;
  row.name = std::move(f[0]);
  row.credential = SecretBytes::take(f[1]);
  row.level = row_level(f[2]);
  row.count_a = positive_or_zero(f[3]);
  row.count_b = positive_or_zero(f[4]);
  row.number_c = lenient_i32(f[5]);
  row.time_1 = row_time(f[6]);
  const std::int64_t state = positive_or_zero(f[7]);
  row.state = whole_state ? state : state & 0xF;
  return row;
}

} // namespace

bool append_quoted_item(std::string& payload, std::string_view text) {
  if (text.find("\" ") != std::string_view::npos) {
    return false;
  }
  if (text.empty() || text.front() == '"' || text.find(' ') != std::string_view::npos) {
    payload += '"';
    payload += text;
    payload += '"';
  } else {
    payload += text;
  }
  return true;
}

std::optional<LinkFrame> build_link_message_8020(const RegisteredAccountSummary& summary) {
  auto payload = summary_items(summary, 0);
  if (!payload) {
    return std::nullopt;
  }
  return summary_frame(std::move(*payload));
}

std::optional<LinkFrame>
build_link_message_8020_extended(const RegisteredAccountSummary& summary,
                                 const std::optional<RegisteredActivity>& activity,
                                 const Summary8020Email& email,
                                 const std::optional<RegisteredAccountVersion>& version) {
  std::string address = email.requested ? "-" : std::string(kEmailNotTold);
  if (email.requested && email.address) {
    auto checked = parse_email_address(*email.address);
    if (!checked) {
      return std::nullopt;
    }
    address = std::move(*checked);
  }
  const bool address_field = email.requested || version.has_value();
  const auto [first, second] = extension_pair_texts(activity);
  constexpr std::size_t kVersionRoom = 4 * 21;
  const std::size_t room = 1 + kLinkExtensionMarker.size() + 2 + first.size() + second.size() +
                           (address_field ? 3 + address.size() : 0) + (version ? kVersionRoom : 0);
  auto payload = summary_items(summary, room);
  if (!payload) {
    return std::nullopt;
  }
  // The marker, the decimals or "-" and a checked address always have a form.
  (void)append_summary_item(*payload, kLinkExtensionMarker);
  (void)append_summary_item(*payload, first);
  (void)append_summary_item(*payload, second);
  if (address_field) {
    (void)append_summary_item(*payload, address);
  }
  if (version) {
    for (const std::int64_t value :
         {version->changed_at, version->claimed_at, version->created, version->registered_at}) {
      append_summary_number(*payload, static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)));
    }
  }
  return summary_frame(std::move(*payload));
}

std::optional<RegisteredAccountSummary>
decode_link_registered_summary(const LinkFrame& frame, bool utf8, LinkDialect dialect) {
  auto fields = credential_fields(frame, MessageType::LinkRegisteredSummary, utf8, kSummaryFields);
  if (!fields) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  const auto unsigned_32 = [](std::string_view text) -> std::uint64_t {
    const auto value = protocol::parse_link_number(text);
    return value ? static_cast<std::uint32_t>(*value) : 0;
  };
  RegisteredAccountSummary summary;
  summary.name = std::move(f[0]);
  summary.credential = SecretBytes::take(f[1]);
  summary.level = row_level(f[2]);
  summary.number_a = unsigned_32(f[3]);
  summary.number_b = unsigned_32(f[4]);
  summary.number_c = static_cast<std::uint64_t>(static_cast<std::int64_t>(lenient_i32(f[5])));
  summary.number_d = unsigned_32(f[6]);
  const std::int64_t state = positive_or_zero(f[7]);
  summary.state = static_cast<std::uint64_t>(low_four_state_bits(dialect) ? state & 0xF : state);
  return summary;
}

Registered8020Email read_8020_email(std::string_view payload, bool utf8) {
  const auto fields = decode_payload_tokens(utf8, payload);
  if (!fields) {
    return {};
  }
  return read_8020_email_field(*fields);
}

std::optional<RegisteredActivity> read_8020_extension(std::string_view payload, bool utf8) {
  const auto fields = decode_payload_tokens(utf8, payload);
  if (!fields) {
    return std::nullopt;
  }
  return read_8020_extension_numbers(*fields);
}

std::optional<RegisteredAccountVersion> read_8020_version(std::string_view payload, bool utf8) {
  auto fields = decode_payload_tokens(utf8, payload);
  if (!fields) {
    return std::nullopt;
  }
  if (fields->size() > 1) {
    wipe_secret((*fields)[1]);
  }
  return read_8020_version_field(*fields);
}

std::optional<RegisteredAccountRow> decode_registered_row_long(const LinkFrame& frame, bool utf8,
                                                               LinkDialect dialect) {
  auto fields = credential_fields(frame, MessageType::LinkRegisteredRow, utf8, kLongRowFields);
  if (!fields) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  RegisteredAccountRow row = row_head(f, true);
  row.time_2 = row_time(f[8]);
  row.text_a = std::move(f[9]);
  row.text_b = std::move(f[10]);
  if (dialect != LinkDialect::Kestrum) {
    return row;
  }
  row.tail = token_i32_at(f, 11);
  if (f.size() >= 13) {
    row.online_rate = online_rate(f[12]);
  }
  if (f.size() >= 14) {
    // A row that ends at the flag has no count, and so none below zero.
    const auto count = f.size() < 15 ? std::optional<std::int64_t>(0)
                                     : protocol::parse_signed_decimal(
                                           f[14], 0, std::numeric_limits<std::int64_t>::max());
    const bool rate_in_range = row.online_rate && std::isfinite(*row.online_rate) &&
                               *row.online_rate >= 0 && *row.online_rate <= 1;
    const bool flag_ok = f[13] == "0" || f[13] == "1";
    if (rate_in_range && flag_ok && count) {
      row.rate_flag = f[13] == "1" ? 1 : 0;
      row.rate_count = *count;
    }
  }
  if (f.size() >= 16) {
    row.ipv6_address = parse_ipv6_address(f[15]);
  }
  if (f.size() >= 17) {
    row.time_millis = parse_extension_time(f[16]);
  }
  if (f.size() >= 19) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    row.version = protocol::parse_signed_decimal(f[17], 1, kLargest);
    row.claimed_at = protocol::parse_signed_decimal(f[18], 0, kLargest).value_or(0);
  }
  if (f.size() >= 20) {
    row.registered_at =
        protocol::parse_signed_decimal(f[19], 0, std::numeric_limits<std::int64_t>::max())
            .value_or(0);
  }
  return row;
}

std::optional<RegisteredAccountRow> decode_registered_row_short(const LinkFrame& frame, bool utf8,
                                                                LinkDialect dialect) {
  auto fields = credential_fields(frame, MessageType::LinkRegisteredRow, utf8, kShortRowFields);
  if (!fields) {
    return std::nullopt;
  }
  RegisteredAccountRow row = row_head(*fields, false);
  if (dialect == LinkDialect::Vantrel) {
    row.tail = token_i32_at(*fields, 8);
  }
  return row;
}

} // namespace kestrum
