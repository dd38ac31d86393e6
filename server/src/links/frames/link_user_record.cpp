/*
 * Writes user records for one link dialect and reads them back by field position, so the push
 * order of the writer and the indexes of the decoder form one contract. The two sides treat
 * numbers differently: the writer clamps counters to the width of the dialect, while the decoder
 * keeps the low bits. On reading, only a wrong message type, an undecodable token, too few fields
 * or a bad origin handle refuses a record; other unreadable numbers fall back to defaults. For
 * Kestrum links the extension is read first, because its figures replace three of the plain
 * counters.
 */
#include "links/frames/link_user_record.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/user_level.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/links/link_user_state.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace {

using protocol::clamp_link_integer;
using protocol::clamp_link_unsigned;
using protocol::MessageType;

// The fewest fields a record may have, indexes 0 to 16. The tail at index 17 lies beyond this
// minimum, so a record without it still decodes.
constexpr std::size_t kRecordFields = 17;
constexpr std::size_t kTailField = 17; // field 18, counted from 0
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kI64MaxUnsigned = static_cast<std::uint64_t>(kI64Max);

// The minimum is taken before the cast, so a value above the signed range becomes its maximum
// instead of a negative number.
std::int64_t limit_to_i64(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(std::min(value, kI64MaxUnsigned));
}

bool has_tail(LinkDialect dialect) noexcept {
  return dialect == LinkDialect::Kestrum || dialect == LinkDialect::Vantrel;
}

// The readers of the table in the header.
std::optional<std::int64_t> read_link_number(std::string_view text) {
  return protocol::parse_link_number(text);
}

// Keeps the low 32 or 16 bits and does not clamp: on a narrow link 70000 reads as 70000 - 65536 =
// 4464. Unreadable text counts as 0.
std::uint32_t unsigned_counter(std::string_view text, bool wide) {
  const auto value = read_link_number(text);
  if (!value) {
    return 0;
  }
  const auto pattern = static_cast<std::uint32_t>(*value);
  return wide ? pattern : pattern & 0xFFFFU;
}

// The low bits are read as two's complement of the link's width, so 40000 on a narrow link becomes
// 40000 - 65536 = -25536. The fallback applies only to text that is no number.
std::int32_t signed_counter(std::string_view text, bool wide, std::int32_t fallback) {
  const auto value = read_link_number(text);
  if (!value) {
    return fallback;
  }
  const auto pattern = static_cast<std::uint32_t>(*value);
  return wide ? static_cast<std::int32_t>(pattern)
              : static_cast<std::int16_t>(static_cast<std::uint16_t>(pattern & 0xFFFFU));
}

std::uint16_t low_16_bits(std::string_view text) {
  const auto value = read_link_number(text);
  return value ? static_cast<std::uint16_t>(static_cast<std::uint64_t>(*value) & 0xFFFFU) : 0;
}

} // namespace

// An index past the end and a text outside the signed 32-bit range both give none, so callers need
// no length check of their own.
std::optional<std::int32_t> token_i32_at(std::span<const std::string> fields,
                                         std::size_t index) noexcept {
  if (index >= fields.size()) {
    return std::nullopt;
  }
  const auto value = protocol::parse_signed_decimal(fields[index],
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

void write_link_user_record(LinkPayloadWriter& writer, const LinkUserSyncRecord& record,
                            const LinkCredentialText& credential, LinkDialect dialect) {
  const bool wide = link_dialect_is_wide(dialect);
  writer.push_text(record.name);
  writer.push_text_bytes(credential.bytes.view());
  writer.push_text(record.client);
  writer.push_u64(record.level);
  writer.push_u64(record.ipv4.value_or(0));
  writer.push_u64(record.data_port);
  writer.push_u64(clamp_link_unsigned(record.counter_a, wide));
  writer.push_u64(clamp_link_unsigned(record.counter_b, wide));
  writer.push_i32(clamp_link_integer(limit_to_i64(record.counter_c), true, wide));
  writer.push_i32(clamp_link_integer(limit_to_i64(record.counter_d), true, wide));
  writer.push_i32(clamp_link_integer(record.counter_e, true, wide));
  writer.push_i32(clamp_link_integer(record.counter_f, true, wide));
  writer.push_u64(record.link_speed);
  writer.push_u64(clamp_link_unsigned(record.counter_g, wide));
  writer.push_i32(record.origin_handle);
  // Bit 0 is set by either the credential's flag or the first mark, so a reader cannot tell which
  // one it was; bit 1 is the second mark. Both together are written as 3.
  const unsigned flags = ((credential.flag || record.first_mark) ? 1U : 0U) |
                         (record.second_mark ? 2U : 0U);
  writer.push_u64(flags);
  writer.push_u64(record.counter_h);
  writer.push_dialect_tail(dialect, record.tail.value_or(0),
                          is_level_number(record.level, UserLevel::Console));
  if (dialect == LinkDialect::Kestrum) {
    // The extension comes last, behind the tail. A record without one still writes the default
    // fields, "0", "-", "-", "0", "0", "0", so a Kestrum record has the same shape either way.
    writer.push_extension_fields(record.extension.value_or(UserExtensionFields{}));
  }
}

std::optional<LinkFrame> encode_link_user_record(const LinkUserSyncRecord& record,
                                                 const LinkCredentialText& credential,
                                                 LinkDialect dialect) {
  LinkPayloadWriter writer(true);
  write_link_user_record(writer, record, credential, dialect);
  return std::move(writer).into_frame(protocol::wire(MessageType::LinkUserRecord));
}

std::optional<LinkUserRecord> decode_link_user_record(const LinkFrame& frame, bool utf8,
                                                      LinkDialect dialect) {
  if (!frame.is(MessageType::LinkUserRecord) && !frame.is(MessageType::LinkUserRecordSync)) {
    return std::nullopt;
  }
  auto decoded = decode_payload_tokens(utf8, frame.payload.view());
  if (!decoded) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *decoded;
  const bool too_short = f.size() < kRecordFields;
  // The length test must come first, since it is what makes f[14] and every fixed index below
  // valid.
  const auto origin = too_short ? std::nullopt : protocol::parse_strict_decimal(f[14]);
  if (!origin) {
    // A refused record still holds the credential in field 2, so it is wiped before the strings
    // are released. A shorter list has no such field.
    if (f.size() > 1) {
      wipe_secret(f[1]);
    }
    return std::nullopt;
  }
  const bool wide = link_dialect_is_wide(dialect);
  LinkUserRecord record;
  record.from_kestrum = dialect == LinkDialect::Kestrum;
  if (record.from_kestrum) {
    record.extension = read_user_extension(f);
  }
  record.name = std::move(f[0]);
  record.credential = SecretBytes::take(f[1]);
  record.client = std::move(f[2]);
  // A level that is unreadable or above Console does not refuse the record; it becomes level 1.
  const auto level = protocol::parse_signed_decimal(f[3], 0, user_level_number(UserLevel::Console));
  record.level = level ? static_cast<std::uint8_t>(*level) : 1;
  const auto ipv4 = protocol::parse_signed_decimal(f[4], std::numeric_limits<std::int64_t>::min(),
                                                   kI64Max);
  // Any signed 64-bit number is accepted and its low 32 bits are kept, so -1 and 4294967295 give
  // the same address.
  record.ipv4 = ipv4 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*ipv4)) : 0;
  record.data_port = low_16_bits(f[5]);
  record.counter_a = unsigned_counter(f[6], wide);
  record.counter_b = unsigned_counter(f[7], wide);
  record.counter_e = signed_counter(f[10], wide, -1);
  record.counter_f = signed_counter(f[11], wide, -1);
  record.link_speed = static_cast<std::uint8_t>(encoding::parse_unsigned_decimal(f[12], 255).value_or(0));
  // The figures carry 64-bit values, while the plain fields 9, 10 and 14 are cut to 32 bits at
  // most, so the figures win when present. The first two are limited to the signed range of their
  // counters; the third is taken as it is.
  const auto& figures = record.extension ? record.extension->figures : std::nullopt;
  if (figures) {
    record.counter_c = limit_to_i64(figures->primary[0]);
    record.counter_d = limit_to_i64(figures->primary[1]);
    record.counter_g = figures->primary[2];
  } else {
    record.counter_c = signed_counter(f[8], wide, 0);
    record.counter_d = signed_counter(f[9], wide, 0);
    record.counter_g = unsigned_counter(f[13], wide);
  }
  record.origin_handle = *origin;
  record.flags = low_16_bits(f[15]);
  const auto counter_h = protocol::parse_signed_decimal(f[16], 0, kI64Max);
  record.counter_h = counter_h ? static_cast<std::uint64_t>(*counter_h) : 0;
  // For other dialects the tail stays unset even if an 18th field is present.
  if (has_tail(dialect)) {
    record.tail = token_i32_at(f, kTailField);
  }
  return record;
}

} // namespace kestrum
