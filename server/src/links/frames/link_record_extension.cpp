/*
 * Encodes and reads the fields that follow the extension marker, and fits frames to the dialect of
 * the link they go to. The codecs work on decoded texts by fixed position; the adaptation works on
 * the raw payload through token ranges, so that a cut can share bytes. adapt_link_frame is the
 * entry for sending: it withholds range bans, cuts publications, cuts the extension of a Kestrum
 * frame, and last clamps numbers for RozuzUdo targets. Each step sees the result of the one
 * before, and a Skip ends the chain. No state is kept between calls.
 */
#include "links/frames/link_record_extension.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/email_address.hpp"
#include "core/utc_millis.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "encoding/utf8.hpp"
#include "links/frames/synced_channel_grant.hpp"
#include "persistence/access/ban_masks.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Fields of a server publication that every dialect carries.
constexpr std::size_t kPlainPublicationFields = 8;

// Positions (from 0) in a user record and an 8020 summary.
constexpr std::size_t kUserMarkerField = 18;
constexpr std::size_t kSummaryMarkerField = 8;
constexpr std::size_t kSummaryEmailField = 11;

// Passed as the upper limit where a field may hold the whole unsigned 64-bit range, so only
// malformed or overflowing text is refused.
constexpr std::uint64_t kAnyU64 = std::numeric_limits<std::uint64_t>::max();
// Texts per terminal. The encoder's push order and the group indexes in parse_extension_entries
// must change together with it.
constexpr std::size_t kTerminalFields = 4;

// Two overloads, so callers cast narrower integers first: a plain std::uint16_t or int converts
// equally well to both and the call would not compile.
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

// The length is tested before the access, so a true result also proves that the record has more
// than `index` fields; the readers below rely on that when they take a subspan or index just past
// it.
bool has_marker_at(std::span<const std::string> fields, std::size_t index) {
  return fields.size() > index && fields[index] == kLinkExtensionMarker;
}

} // namespace

std::vector<std::string> encode_user_extension_fields(const UserExtensionFields& fields) {
  std::vector<std::string> texts;
  // Four texts before the terminals and two after them make the 6; the 8 is room for both groups
  // of figures.
  texts.reserve(6 + kTerminalFields * fields.terminals.size() + 8);
  // The addition is done in int, so the 8-bit cast makes the wrap: kind 3 gives "4", while the
  // unknown kind gives 255 + 1 = 256 and so "0".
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
  // The second group is only ever written behind the first, so the figures take up no texts, four
  // or eight.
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
  // The marker check proved at least 19 fields, so this subspan is valid and at worst empty. From
  // here rest[0] is field 20.
  std::span<const std::string> rest = record.subspan(kUserMarkerField + 1);
  if (rest.empty()) {
    return fields;
  }
  // Exactly one character is accepted: "3" becomes kind 2, while "0", "03" and "5" leave the
  // unknown kind in place.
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
  // Without a readable N the place of the later fields cannot be computed, so what was read so far
  // is returned and the rest keeps its defaults.
  const auto count = encoding::parse_unsigned_decimal(rest[3], kAnyU64);
  if (!count) {
    return fields;
  }
  rest = rest.subspan(4);
  // Dividing the size rather than multiplying the count avoids overflow: a count of 2^62 times 4
  // would wrap to 0 and seem to fit. With 10 texts left, 10 / 4 allows at most 2 terminals.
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
  // `room` guarantees that the product stays within `rest`. With N = 2 eight texts are skipped, so
  // rest[0] is field 24 + 8 = 32, the arrival time.
  rest = rest.subspan(static_cast<std::size_t>(*count) * kTerminalFields);
  if (!rest.empty()) {
    fields.arrival_time = encoding::parse_unsigned_decimal(rest[0], kAnyU64).value_or(0);
  }
  if (rest.size() > 1) {
    fields.flag = rest[1] == "1";
  }
  // All remaining texts are handed over, not just the first eight, so parse_extension_figures
  // alone decides which lengths are accepted.
  if (rest.size() > 2) {
    fields.figures = protocol::parse_extension_figures(rest.subspan(2));
  }
  return fields;
}

std::optional<std::vector<ExtensionTerminal>>
parse_extension_entries(std::span<const std::string> texts, std::uint64_t count) {
  // Checked again because this function can be called on its own; the bound keeps both the reserve
  // and every subspan in the loop within the given texts. Texts beyond the counted groups are
  // ignored.
  if (count > texts.size() / kTerminalFields) {
    return std::nullopt;
  }
  std::vector<ExtensionTerminal> terminals;
  terminals.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::string> group = texts.subspan(i * kTerminalFields, kTerminalFields);
    ExtensionTerminal terminal;
    // A "-" is a valid terminal without an address, but any other text that does not parse refuses
    // the whole list.
    if (group[0] != "-") {
      terminal.address = parse_ip_address(group[0]);
      if (!terminal.address) {
        return std::nullopt;
      }
    }
    // The limit of 65535 makes the later cast to 16 bits lossless; a larger port refuses the list
    // instead of wrapping.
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

// The lower bound 0 refuses negative times although a sign is part of the accepted syntax. The
// user record and the 8020 share this rule.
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
  // Both numbers must be present: 8 + 3 = 11 fields, the marker being the ninth.
  if (!has_marker_at(summary, kSummaryMarkerField) || summary.size() < kSummaryMarkerField + 3) {
    return std::nullopt;
  }
  const auto first = protocol::parse_signed_decimal(summary[kSummaryMarkerField + 1],
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
  const auto time = parse_extension_time(summary[kSummaryMarkerField + 2]);
  // The pair is taken whole or not at all, so the "-" "-" written by extension_pair_texts for no
  // activity reads back as none.
  if (!first || !time) {
    return std::nullopt;
  }
  return RegisteredActivity{static_cast<std::int32_t>(*first), *time};
}

// Sorts the field into one of the kinds, in an order that matters: the marker first, then the
// length, which must hold before the field is touched, then the two placeholder texts, and only
// then the address parser, so that a placeholder is not reported as Invalid.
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
  // Gives the same kind as a missing field, so a caller treats "not told" alike whether or not
  // version fields follow it.
  if (field == kEmailNotTold) {
    return {Kind::TooShort, {}};
  }
  auto address = parse_email_address(field);
  if (!address) {
    return {Kind::Invalid, {}};
  }
  return {Kind::Address, std::move(*address)};
}

std::optional<RegisteredAccountVersion>
read_8020_version_field(std::span<const std::string> summary) {
  // Three version fields follow the e-mail field, so 11 + 4 = 15 fields are the least that can be
  // read.
  if (!has_marker_at(summary, kSummaryMarkerField) || summary.size() < kSummaryEmailField + 4) {
    return std::nullopt;
  }
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const auto changed = protocol::parse_signed_decimal(summary[kSummaryEmailField + 1], 0, kLargest);
  const auto claimed = protocol::parse_signed_decimal(summary[kSummaryEmailField + 2], 0, kLargest);
  const auto created = protocol::parse_signed_decimal(summary[kSummaryEmailField + 3], 0, kLargest);
  if (!changed || !claimed || !created) {
    return std::nullopt;
  }
  // Unlike the three before it, this field may be missing or unreadable without losing the
  // version; value_or turns both cases into 0.
  const std::optional<std::int64_t> registered =
      summary.size() > kSummaryEmailField + 4
          ? protocol::parse_signed_decimal(summary[kSummaryEmailField + 4], 0, kLargest)
          : std::nullopt;
  return RegisteredAccountVersion{*changed, *claimed, *created, registered.value_or(0)};
}

// Takes the bytes before a token without copying. In the payload a "b c" d, token 1 starts at byte
// 3, behind its quote; the cut steps back to the quote at 2, finds the space at 1 and returns "a".
// The view points into `payload` and lives only as long as it does.
std::optional<std::string_view>
cut_payload_before_token(std::string_view payload, std::span<const protocol::TokenRange> tokens,
                         std::size_t index) {
  if (index == tokens.size()) {
    return payload;
  }
  if (index > tokens.size()) {
    return std::nullopt;
  }
  std::size_t cut = tokens[index].start;
  // A quoted token's range starts after its opening quote.
  if (cut > 0 && payload[cut - 1] == '"') {
    --cut;
  }
  // The test for 0 guards the access to the byte before the cut. It also means that index 0 of a
  // non-empty list yields none, not an empty payload.
  if (cut == 0 || payload[cut - 1] != ' ') {
    return std::nullopt;
  }
  return payload.substr(0, cut - 1);
}

// Picks the position of the target by message type, then looks only at that token. Other message
// types, and frames too short to have the token, are reported as not withheld.
bool withheld_ban_frame(const LinkFrame& frame) {
  std::size_t field = 0;
  switch (frame.message_type) {
  case wire(MessageType::BanAdd):
  case wire(MessageType::BanRemove):
  case wire(MessageType::LinkBanAttempt):
  case wire(MessageType::TimedBanAdd):
  case wire(MessageType::BanChange):
    field = 1;
    break;
  case wire(MessageType::LinkTimedBan):
    field = 0;
    break;
  default:
    return false;
  }
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  if (tokens.size() <= field) {
    return false;
  }
  const std::string_view target = tokens[field].in(payload);
  return encoding::is_valid_utf8(target) && ban_mask_has_address(target);
}

namespace {

bool is_marker(std::string_view payload, const protocol::TokenList& tokens, std::size_t index) {
  return index < tokens.size() && tokens[index].in(payload) == kLinkExtensionMarker;
}

bool is_rozuz(LinkDialect dialect) {
  return dialect == LinkDialect::RozuzUdo24 || dialect == LinkDialect::RozuzUdo23;
}

// A decimal integer with an optional sign, saturated at the 64-bit range (it is clamped
// to 16 bits afterwards, so a longer number still counts as a number).
std::optional<std::int64_t> clamp_source(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // Chosen so that value * 10 + 9 cannot overflow. Past it the value drops back to the limit and
  // the loop goes on, so a very long number ends as some huge value rather than an exact maximum,
  // and a later non-digit still refuses the text.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10 - 9;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value > kLimit ? kLimit : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

FrameAdaptation replaced(std::uint16_t type, protocol::SharedBytes payload) {
  return FrameAdaptation{FrameAdaptationKind::Replaced, LinkFrame{type, std::move(payload)}};
}

// Keeps the first `index` tokens and appends `tail`, which must be empty or begin with a space.
// Without a tail the result is a slice of the frame's own bytes; with one the payload is rebuilt
// in new storage. Skip is returned when no clean cut exists.
FrameAdaptation cut(const LinkFrame& frame, const protocol::TokenList& tokens, std::size_t index,
                    std::string_view tail = {}) {
  const std::string_view payload = frame.payload.view();
  const auto kept = cut_payload_before_token(payload, std::span(tokens.begin(), tokens.end()), index);
  if (!kept) {
    return FrameAdaptation{FrameAdaptationKind::Skip, {}};
  }
  if (tail.empty()) {
    return replaced(frame.message_type, frame.payload.slice(0, kept->size()));
  }
  std::string rebuilt(*kept);
  rebuilt += tail;
  // The tail must read back as fields of their own: after an unterminated quoted token
  // or a trailing space it would join the last field, and the frame would still look
  // uncut (a second adaptation would append the tail again). Such a record is withheld.
  const std::size_t tail_fields = protocol::tokenize_payload(tail.substr(1)).size();
  // Cutting at index 18 and adding " 0 0 0 0 0" must give 18 + 5 = 23 tokens; any other count
  // means the kept part swallowed some of the tail.
  if (protocol::tokenize_payload(rebuilt).size() != index + tail_fields) {
    return FrameAdaptation{FrameAdaptationKind::Skip, {}};
  }
  return replaced(frame.message_type, protocol::SharedBytes::copy_of(rebuilt));
}

// The cuts of a frame written by a Kestrum server.
FrameAdaptation adapt_kestrum_extension(LinkDialect target, const LinkFrame& frame,
                                        bool extended_state) {
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  const std::size_t count = tokens.size();
  const bool kestrum = target == LinkDialect::Kestrum;
  switch (frame.message_type) {
  case wire(MessageType::LinkChannelDefinition):
    if (!kestrum && count > 6 && is_marker(payload, tokens, 6)) {
      return cut(frame, tokens, 6);
    }
    return {};
  case wire(MessageType::ChannelVoiceLine):
  case wire(MessageType::ChannelPublicLine):
    if (!kestrum && count > kChannelGrantMarkerField &&
        is_marker(payload, tokens, kChannelGrantMarkerField)) {
      return cut(frame, tokens, kChannelGrantMarkerField);
    }
    return {};
  case wire(MessageType::LinkUserRecordSync):
  case wire(MessageType::LinkUserRecord): {
    // A record of 17 fields, or a longer one without the marker, is left alone. That also keeps an
    // already cut record from being cut again.
    const bool extended = count == 18 || (count > 18 && is_marker(payload, tokens, 18));
    if (!extended || kestrum) {
      return {};
    }
    if (target == LinkDialect::Vantrel) {
      // Token 3 is the user's level. An unreadable level compares unequal to 5 and so gets the
      // plain tail.
      const bool console = clamp_source(tokens[3].in(payload)) == 5;
      return cut(frame, tokens, 18, console ? " 1 0 0 \"\" 0" : " 0 0 0 0 0");
    }
    return cut(frame, tokens, 17);
  }
  case wire(MessageType::LinkUserState):
    if (kestrum) {
      return {};
    }
    // Tested before the 11-field form, since a payload with the marker at index 9 may also have 11
    // tokens and would otherwise get the old tail on a Vantrel link.
    if (count >= 10 && is_marker(payload, tokens, 9)) {
      return cut(frame, tokens, 9);
    }
    // Here Vantrel keeps ten fields and gains five, 15 in all, while the other dialects keep nine.
    if (count == 11) {
      return target == LinkDialect::Vantrel ? cut(frame, tokens, 10, " 0 0 0 0 0")
                                            : cut(frame, tokens, 9);
    }
    return {};
  case wire(MessageType::LinkRegisteredSummary):
    // This summary is withheld whole rather than cut, even from a Kestrum link when
    // `extended_state` is false.
    if (count > 8 && is_marker(payload, tokens, 8) && !(kestrum && extended_state)) {
      return FrameAdaptation{FrameAdaptationKind::Skip, {}};
    }
    return {};
  default:
    return {};
  }
}

// A token position from 0 and the inclusive range its number is limited to.
struct ClampGroup {
  std::size_t index;
  std::int64_t low;
  std::int64_t high;
};
constexpr std::int64_t kU16High = 65535;
constexpr std::int64_t kI16Low = -32768;
constexpr std::int64_t kI16High = 32767;
// Indexes must stay ascending, because clamp_numbers copies the payload in one forward pass. They
// match the counters in write_link_user_record; index 12 is absent because it is the link speed.
constexpr std::array<ClampGroup, 7> kRecordClamps{{{6, 0, kU16High},
                                                  {7, 0, kU16High},
                                                  {8, kI16Low, kI16High},
                                                  {9, kI16Low, kI16High},
                                                  {10, kI16Low, kI16High},
                                                  {11, kI16Low, kI16High},
                                                  {13, 0, kU16High}}};
// The same seven numbers with the same ranges, each five positions earlier than in the user
// record: 6 becomes 1 and 13 becomes 8.
constexpr std::array<ClampGroup, 7> kStateUpdateClamps{{{1, 0, kU16High},
                                                       {2, 0, kU16High},
                                                       {3, kI16Low, kI16High},
                                                       {4, kI16Low, kI16High},
                                                       {5, kI16Low, kI16High},
                                                       {6, kI16Low, kI16High},
                                                       {8, 0, kU16High}}};

// The numbers of `frame` clamped for an old 16-bit peer; none when nothing changed.
std::optional<LinkFrame> clamp_numbers(const LinkFrame& frame) {
  std::span<const ClampGroup> groups;
  if (frame.is(MessageType::LinkUserRecordSync) || frame.is(MessageType::LinkUserRecord)) {
    groups = kRecordClamps;
  } else if (frame.is(MessageType::LinkUserState)) {
    groups = kStateUpdateClamps;
  } else {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  std::string rebuilt;
  std::size_t copied = 0;
  bool changed = false;
  // The groups are in token order, so the replacements are applied front to back.
  for (const ClampGroup& group : groups) {
    if (group.index >= tokens.size()) {
      continue;
    }
    const protocol::TokenRange range = tokens[group.index];
    // Text that is no number is left as it stands, as is a number already in range, so its
    // original spelling survives.
    const std::optional<std::int64_t> value = clamp_source(range.in(payload));
    if (!value || (*value >= group.low && *value <= group.high)) {
      continue;
    }
    // Copies the untouched bytes since the last replacement, then writes the limited number: 70000
    // at index 6 becomes 65535, -40000 at index 8 becomes -32768.
    rebuilt.append(payload.substr(copied, range.start - copied));
    rebuilt += std::to_string(std::clamp(*value, group.low, group.high));
    copied = range.end;
    changed = true;
  }
  if (!changed) {
    return std::nullopt;
  }
  rebuilt.append(payload.substr(copied));
  return LinkFrame{frame.message_type, protocol::SharedBytes::copy_of(rebuilt)};
}

} // namespace

FrameAdaptation adapt_link_frame(LinkDialect origin, LinkDialect target, const LinkFrame& frame,
                                 bool extended_state) {
  const bool kestrum_target = target == LinkDialect::Kestrum;
  // Ahead of the origin test on purpose: range bans are withheld whichever dialect wrote them, and
  // so is the ninth publication field below.
  if (!kestrum_target && withheld_ban_frame(frame)) {
    return FrameAdaptation{FrameAdaptationKind::Skip, {}};
  }
  if (frame.is(protocol::MessageType::LinkServerPublication)) {
    if (kestrum_target) {
      return {};
    }
    const protocol::TokenList tokens = protocol::tokenize_payload(frame.payload.view());
    return tokens.size() <= kPlainPublicationFields ? FrameAdaptation{}
                                                    : cut(frame, tokens, kPlainPublicationFields);
  }
  if (origin != LinkDialect::Kestrum && origin != LinkDialect::Vantrel) {
    return {};
  }
  FrameAdaptation adapted;
  if (origin == LinkDialect::Kestrum) {
    adapted = adapt_kestrum_extension(target, frame, extended_state);
  }
  // A withheld frame must leave here. Clamping would work on the original frame and could turn the
  // Skip into a Replaced that is sent.
  if (adapted.kind == FrameAdaptationKind::Skip || !is_rozuz(target)) {
    return adapted;
  }
  // The clamp has to start from the cut frame, or its result would bring the extension back. All
  // clamped positions lie before the cut points, so cutting does not shift them.
  const LinkFrame& current = adapted.kind == FrameAdaptationKind::Replaced ? adapted.frame : frame;
  if (auto clamped = clamp_numbers(current)) {
    return FrameAdaptation{FrameAdaptationKind::Replaced, std::move(*clamped)};
  }
  return adapted;
}

} // namespace kestrum
