#pragma once

// Fields that Kestrum links add to link records after the marker "kestrum-ext1", and how
// a record loses them on its way to a link of another dialect.
//
// User record (8012, 8013) extension, after the marker in field 19 (fields counted from
// 1; N terminals; every field one payload token):
//
//   20          kind + 1 (8-bit wrap: an unknown kind 255 is "0"); reads "1".."4" as 0..3
//   21          an IPv6 address in its standard text, or "-"
//   22          balance time: Unix milliseconds 0..253402300799999, or "-"
//   23          N, the number of terminals
//   24..23+4N   per terminal: address ("-", dotted IPv4 or IPv6; an IPv4-mapped IPv6
//               address is written dotted), port ("+" allowed on reading), client text,
//               id (unsigned 64-bit)
//   24+4N       arrival time (unsigned 64-bit)
//   25+4N       flag, "1" or "0"
//   26+4N..     the ExtensionFigures (four or eight unsigned 64-bit decimals), only
//               when the user has them
// A field that does not read takes its default (unknown kind, no address, no time, no
// terminals, arrival 0, flag clear, no figures) and never refuses the record; one bad
// terminal, or fewer fields than N terminals need, reads as no terminals.
//
// Registered account summary (8020) extension, after the marker in field 9:
//
//   10, 11      activity: a signed 32-bit decimal and a balance time, or "-" "-"
//   12          e-mail address, or "-" (only when the sender was asked for it)
//
// Server publication (8011), as read with the payload tokenizer:
//
//   8011 = host SP port SP text SP handle SP text SP parent SP flag SP text [SP ext]
//
// The ninth field `ext` (the extension flag) is written only to Kestrum links; every
// other dialect gets the first eight fields. Cutting shares the original payload's
// bytes (no copy). Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network_address.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "protocol/links/link_user_state.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

using protocol::ExtensionFigures;
using protocol::kLinkExtensionMarker;

// One live terminal of a user as a Kestrum link carries it.
struct ExtensionTerminal {
  std::optional<IpAddress> address;
  std::uint16_t port = 0;
  std::string client;
  std::uint64_t id = 0;

  friend bool operator==(const ExtensionTerminal&, const ExtensionTerminal&) = default;
};

inline constexpr std::uint8_t kUnknownExtensionKind = 255;

// The extension of a user record. What `kind`, `flag` and the figures mean is the
// publisher's business; the codecs only carry them.
struct UserExtensionFields {
  std::uint8_t kind = kUnknownExtensionKind; // 0..3, or unknown
  std::optional<IpAddress> ipv6_address;      // an IPv6 address only
  std::optional<std::int64_t> balance_time;   // Unix milliseconds
  std::vector<ExtensionTerminal> terminals;
  std::uint64_t arrival_time = 0;
  bool flag = false;
  std::optional<ExtensionFigures> figures;

  friend bool operator==(const UserExtensionFields&, const UserExtensionFields&) = default;
};

// The texts written after the marker, in field order (the writer quotes a client text
// that needs it).
[[nodiscard]] std::vector<std::string> encode_user_extension_fields(const UserExtensionFields& fields);

// The extension of a user record whose decoded fields are `record` (all of them, from
// field 1): none when it has fewer than 19 fields or field 19 is not exactly the marker;
// otherwise the fields read by the rules above.
[[nodiscard]] std::optional<UserExtensionFields>
read_user_extension(std::span<const std::string> record);

// `count` terminals of four texts each from the front of `texts`; none when fewer texts
// are given or any of the first `count` groups does not read.
[[nodiscard]] std::optional<std::vector<ExtensionTerminal>>
parse_extension_entries(std::span<const std::string> texts, std::uint64_t count);

// A balance time: a signed decimal of Unix milliseconds from 0 to 253402300799999 (the
// last millisecond of the year 9999), else none.
[[nodiscard]] std::optional<std::int64_t> parse_extension_time(std::string_view text) noexcept;

// The activity pair of an 8020 extension: an i32 and a balance time.
using RegisteredActivity = std::pair<std::int32_t, std::int64_t>;

// The two extension items of an 8020: the pair's signed decimals, or "-" and "-".
[[nodiscard]] std::pair<std::string, std::string>
extension_pair_texts(const std::optional<RegisteredActivity>& activity);

// The activity pair of an 8020 whose decoded fields are `summary`: none without the
// marker in field 9, with fewer than 11 fields, or when field 10 is not a signed 32-bit
// decimal or field 11 not a balance time.
[[nodiscard]] std::optional<RegisteredActivity>
read_8020_extension_numbers(std::span<const std::string> summary);

// The e-mail field of an 8020 extension.
struct Registered8020Email {
  enum class Kind : std::uint8_t {
    NoExtension, // fewer than 9 fields, or field 9 is not the marker
    TooShort,    // the marker without field 12, or field 12 "*" (the e-mail not told)
    Absent,      // field 12 is "-"
    Invalid,     // field 12 is not an address parse_email_address accepts
    Address,
  };
  Kind kind = Kind::NoExtension;
  std::string address; // the accepted address, only for Address

  friend bool operator==(const Registered8020Email&, const Registered8020Email&) = default;
};
[[nodiscard]] Registered8020Email read_8020_email_field(std::span<const std::string> summary);

// The field 12 of an 8020 extension that tells no e-mail, so that fields after it can
// follow.
inline constexpr std::string_view kEmailNotTold = "*";

// What decides between two copies of one registered account (the account's version),
// as the Kestrum extensions carry it: fields 13 to 16 of an 8020 summary, fields 18 to
// 20 of an 8026 row (which carries its registration second anyway). Each a decimal.
struct RegisteredAccountVersion {
  std::int64_t changed_at = 0;    // Unix milliseconds of the last change
  std::int64_t claimed_at = 0;    // when its password was claimed; 0: not a claim
  std::int64_t created = 0;       // Unix seconds of the registration; 0: not known
  std::int64_t registered_at = 0; // Unix milliseconds of the registration; 0: not known

  friend bool operator==(const RegisteredAccountVersion&, const RegisteredAccountVersion&) = default;
};

// The version of an 8020 whose decoded fields are `summary`: none without the marker in
// field 9, with fewer than 15 fields, or when a field 13 to 15 is not a decimal from 0
// up; field 16, when it is one, is the registration's millisecond (else 0). A version 0
// is not known (the receiver counts the last-seen time instead).
[[nodiscard]] std::optional<RegisteredAccountVersion>
read_8020_version_field(std::span<const std::string> summary);

// How one frame goes to one link (adapt_link_frame).
enum class FrameAdaptationKind : std::uint8_t {
  Unchanged = 0, // send the frame as it is
  Replaced = 1,  // send `frame` instead (same message type)
  Skip = 2,      // send nothing on this link
};
struct FrameAdaptation {
  FrameAdaptationKind kind = FrameAdaptationKind::Unchanged;
  LinkFrame frame; // only for Replaced
};

// The frame as a link of dialect `target` must receive it, when it was written by a
// server of dialect `origin`. The one adaptation of every frame that goes to several
// links; it never fails outward (a malformed frame passes unchanged unless a rule below
// withholds it):
//   - a ban (612, 614, 8030, 8116, 8117 by field 2; 8022 by field 1) whose target names
//     an address range is withheld from every link but a Kestrum one;
//   - a publication (8011) loses its ninth field on a link other than Kestrum;
//   - from a Kestrum origin, the extension after the marker is cut for other dialects:
//     8008 before field 7; an 8009 or 8010 before field 6 (synced_channel_grant.hpp);
//     a user record (8012, 8013: exactly 18 fields, or the marker in field 19) before
//     field 18, or for Vantrel before field 19 followed by the old fixed tail; 8017
//     before field 10 (or, in its 11-field form, Vantrel before field 11 with the old
//     tail, RozuzUdo before field 10); an 8020 with the marker in field 9 reaches only
//     Kestrum links and only with `extended_state`;
//   - from a Kestrum or Vantrel origin to a RozuzUdo link, the numbers of 8012, 8013 and
//     8017 are clamped to the old 16-bit ranges.
// A cut that cannot be made cleanly (no space before the cut point) withholds the frame
// rather than send it half cut. Cuts share the frame's bytes.
[[nodiscard]] FrameAdaptation adapt_link_frame(LinkDialect origin, LinkDialect target,
                                               const LinkFrame& frame, bool extended_state);

// The payload before token `index` of `count` tokens: the whole payload when `index`
// equals `count`; otherwise up to the space before the token (or before its opening
// quote); none when that byte is not a space or `index` is past the end.
[[nodiscard]] std::optional<std::string_view>
cut_payload_before_token(std::string_view payload, std::span<const protocol::TokenRange> tokens,
                         std::size_t index);

// Whether a ban frame is one that only Kestrum links may receive (see adapt_link_frame).
[[nodiscard]] bool withheld_ban_frame(const LinkFrame& frame);

} // namespace kestrum
