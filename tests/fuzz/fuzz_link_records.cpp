// Fuzzes the decoders of the link records with arbitrary payloads: user records (8012,
// 8013), server publications (8011), registered account summaries (8020) and rows
// (8026), ban rows (8024), the short messages 8014 and 8029, the tail form of user state
// updates (8017) and server figures (214). The first input byte chooses the dialect
// (bits 0-1), the text encoding (bit 2) and the publication's extension flag (bit 3);
// the rest is the payload. Checks:
//   - what decodes re-encodes to itself: for user records, publications, 8029 messages
//     and 8017 tail forms, a record decoded and encoded again, then decoded and encoded
//     once more, gives the same bytes both times; for (ASCII) summaries, whose number C
//     is written unsigned and read signed, the second and third rounds give the same
//     bytes;
//   - decoded values keep their ranges (levels 0..5, a ban mask side never "*", a
//     figures flag 0..2, an 8029 server name never empty);
//   - the 8026, 8024, 8014 and 214 decoders and the ban pair builder do not fail on any
//     input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <string_view>

#include "core/diagnostic_line.hpp"
#include "links/frames/link_ban_row.hpp"
#include "links/frames/link_user_record.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/frames/server_figures.hpp"
#include "links/frames/server_publication.hpp"
#include "protocol/links/link_user_state.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "fuzz_check.hpp"

namespace {

using kestrum::fuzz::check;

using namespace kestrum;

LinkFrame frame_of(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, protocol::SharedBytes::copy_of(payload)};
}

// What a publisher would send of a record it received.
LinkUserSyncRecord sync_record_of(const LinkUserRecord& record) {
  LinkUserSyncRecord sync;
  sync.name = record.name;
  sync.client = record.client;
  sync.level = record.level;
  sync.ipv4 = record.ipv4;
  sync.data_port = record.data_port;
  sync.counter_a = record.counter_a;
  sync.counter_b = record.counter_b;
  sync.counter_c = static_cast<std::uint64_t>(std::max<std::int64_t>(record.counter_c, 0));
  sync.counter_d = static_cast<std::uint64_t>(std::max<std::int64_t>(record.counter_d, 0));
  sync.counter_e = record.counter_e;
  sync.counter_f = record.counter_f;
  sync.link_speed = record.link_speed;
  sync.counter_g = record.counter_g;
  sync.origin_handle = record.origin_handle;
  sync.first_mark = (record.flags & 1U) != 0;
  sync.second_mark = (record.flags & 2U) != 0;
  sync.counter_h = record.counter_h;
  if (record.tail) {
    sync.tail = *record.tail;
  }
  sync.extension = record.extension;
  return sync;
}

std::optional<std::string> reencoded_record(const LinkFrame& frame, bool utf8, LinkDialect dialect) {
  auto record = decode_link_user_record(frame, utf8, dialect);
  if (!record) {
    return std::nullopt;
  }
  check(record->level <= 5);
  check(record->origin_handle >= 1);
  std::string credential(record->credential.view());
  const LinkCredentialText text{SecretBytes::take(credential), false};
  const auto encoded = encode_link_user_record(sync_record_of(*record), text, dialect);
  if (!encoded) {
    return std::nullopt;
  }
  return std::string(encoded->payload.view());
}

void fuzz_user_record(std::string_view payload, bool utf8, LinkDialect dialect) {
  const auto first = reencoded_record(frame_of(8012, payload), utf8, dialect);
  if (!first) {
    return;
  }
  const auto second = reencoded_record(frame_of(8013, *first), true, dialect);
  check(second.has_value() && *second == *first);
}

void fuzz_publication(std::string_view payload, bool utf8, bool extension) {
  const auto decoded = decode_server_publication(frame_of(8011, payload), utf8, extension);
  if (!decoded) {
    return;
  }
  check(decoded->server_id >= 1 && decoded->parent_id >= 1 && decoded->available <= 1);
  // A host of white space only is written as "", which no decoder takes for a host.
  if (protocol::link_text_form(decoded->host) == protocol::LinkTextForm::Blank) {
    return;
  }
  const auto first = encode_server_publication(*decoded, true, extension);
  check(first.has_value());
  const auto again = decode_server_publication(*first, true, extension);
  check(again.has_value());
  const auto second = encode_server_publication(*again, true, extension);
  check(second.has_value() && second->payload.view() == first->payload.view());
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A summary decoded and built again; none when it cannot be built or does not read back
// alike (only ASCII does: the name goes out in CP932, the credential as it is).
std::optional<std::string> rebuilt_summary(const LinkFrame& frame, bool utf8, LinkDialect dialect) {
  const auto decoded = decode_link_registered_summary(frame, utf8, dialect);
  if (!decoded) {
    return std::nullopt;
  }
  check(decoded->level >= 0 && decoded->level <= 5);
  const auto built = build_link_message_8020(*decoded);
  if (!built || !is_ascii(built->payload.view())) {
    return std::nullopt;
  }
  return std::string(built->payload.view());
}

void fuzz_summary(std::string_view payload, bool utf8, LinkDialect dialect) {
  (void)read_8020_email(payload, utf8);
  (void)read_8020_extension(payload, utf8);
  // Number C is written unsigned and read as a signed 32-bit number, so the first round
  // may change it; after that a round changes nothing.
  const auto first = rebuilt_summary(frame_of(8020, payload), utf8, dialect);
  if (!first) {
    return;
  }
  const auto second = rebuilt_summary(frame_of(8020, *first), false, dialect);
  check(second.has_value());
  const auto third = rebuilt_summary(frame_of(8020, *second), false, dialect);
  check(third.has_value() && *third == *second);
}

void fuzz_rows_and_bans(std::string_view payload, bool utf8, LinkDialect dialect) {
  for (const auto& row : {decode_registered_row_long(frame_of(8026, payload), utf8, dialect),
                          decode_registered_row_short(frame_of(8026, payload), utf8, dialect)}) {
    if (row) {
      check(row->level <= 5 && row->count_a >= 0 && row->state >= 0);
    }
  }
  for (const auto& ban : {decode_link_ban_row(frame_of(8024, payload), utf8),
                          decode_link_ban_row_short(frame_of(8024, payload), utf8)}) {
    if (!ban) {
      continue;
    }
    check(ban->user_mask != "*" && ban->address_mask != "*");
    (void)build_link_ban_pair(ban->admin, *ban, utf8);
  }
}

// An 8029 message decoded and built again on a UTF-8 link; none when it does not decode
// or build, and for a server name of white space only, which the writer can only write
// as "" (a name the decoder refuses).
std::optional<std::string> rebuilt_alias(const LinkFrame& frame, bool utf8) {
  const auto decoded = decode_link_server_alias(frame, utf8);
  if (!decoded) {
    return std::nullopt;
  }
  check(!decoded->server_name.empty());
  if (protocol::link_text_form(decoded->server_name) == protocol::LinkTextForm::Blank) {
    return std::nullopt;
  }
  const auto built = build_link_message_8029(decoded->server_name, decoded->text,
                                             decoded->flag ? 1 : 0, true);
  if (!built) {
    return std::nullopt;
  }
  return std::string(built->payload.view());
}

// An 8017 tail form decoded and built again (UTF-8, as the builder writes it); none when
// it does not decode or the dialect builds no tail form of what was read.
std::optional<std::string> rebuilt_state_tail(const LinkFrame& frame, bool utf8,
                                              LinkDialect dialect) {
  const auto decoded = protocol::decode_user_state_tail(frame, utf8, dialect);
  if (!decoded) {
    return std::nullopt;
  }
  check(!decoded->extra || dialect == LinkDialect::Kestrum);
  const auto built = protocol::encode_user_state_update(decoded->name, protocol::LinkUserState{},
                                                        false, decoded->tail, decoded->extra,
                                                        dialect);
  if (!built) {
    return std::nullopt;
  }
  return std::string(built->payload.view());
}

void fuzz_short_messages(std::string_view payload, bool utf8, LinkDialect dialect) {
  (void)decode_link_name_message(frame_of(8014, payload), utf8);
  if (const auto figures = decode_server_figures(frame_of(214, payload), utf8)) {
    check(figures->flag <= 2);
  }
  if (const auto first = rebuilt_alias(frame_of(8029, payload), utf8)) {
    const auto second = rebuilt_alias(frame_of(8029, *first), true);
    check(second.has_value() && *second == *first);
  }
  if (const auto first = rebuilt_state_tail(frame_of(8017, payload), utf8, dialect)) {
    const auto second = rebuilt_state_tail(frame_of(8017, *first), true, dialect);
    check(second.has_value() && *second == *first);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const kestrum::ScopedDiagnosticSink quiet([](std::string_view) {});
  const auto dialect = static_cast<LinkDialect>(data[0] & 3U);
  const bool utf8 = (data[0] & 4U) != 0;
  const bool extension = (data[0] & 8U) != 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_user_record(payload, utf8, dialect);
  fuzz_publication(payload, utf8, extension);
  fuzz_summary(payload, utf8, dialect);
  fuzz_rows_and_bans(payload, utf8, dialect);
  fuzz_short_messages(payload, utf8, dialect);
  return 0;
}
