#pragma once

// The small text forms carried inside extension-protocol payloads: capability offers
// and lists, hole-punching commands and results, share-holder declarations, operation
// results, and number pairs.
//
// Byte grammar (SP = exactly one space; numbers decimal unless said):
//
//   capability offer  = version [ SP code *( SP code ) ]   ; read: 1*DIGIT <= 65535,
//                                                          ; leading zeros allowed
//   capability list   = [ version ] *( SP code )           ; written, no leading SP
//   punch command     = "punch " name SP a.b.c.d SP port SP ( "connect" / "accept" )
//   punch result      = "punched" SP name SP ( "ok" / "fail" )   ; name not empty
//   share declaration = "withdraw" / "declare " 64( lower-case hex digit )
//   extension result  = "ok " number SP number SP 16( lower-case hex digit )
//                     / "fail " code
//   number pair       = number SP number
//
// Readers answer none (or Malformed) for anything else; they never throw and allocate
// at most in proportion to their input. Parsed names are owned copies. Pure and
// thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// --- Capabilities -----------------------------------------------------------------------

// The capability codes of an offer, by what accepting one does (wire values; several are
// also the type of the message they let through).
enum class XkpCode : std::uint16_t {
  LargePayloads = 9203,      // the larger of the session's two payload limits
  HashFrames = 9204,         // hash companion frames after relayed messages
  Fingerprint = 9205,        // a declared fingerprint
  SettingsQuery = 9207,      // the settings query
  Tls = 9210,                // a TLS upgrade
  Compression = 9230,        // packed containers of the session's output
  ShareDone = 9240,          // the share-done message
  ShareTakeover = 9260,      // share takeover requests
  Punch = 9270,              // hole punching
  HashRequests = 9274,       // find and attach requests, a holder's proof
  Utf8Text = 9290,           // the session's text in UTF-8
  PrivateMessageCopy = 9320, // copies of a sent private message
  BackupStorage = 9330,      // the backup-storage exchange
  HashCapability = 9400,     // bit 0 of the capability mask, with HashFrames
};

[[nodiscard]] constexpr std::uint16_t code_number(XkpCode code) noexcept {
  return static_cast<std::uint16_t>(code);
}

struct CapabilityOffer {
  std::uint16_t version = 0;
  std::vector<std::uint16_t> codes;

  friend bool operator==(const CapabilityOffer&, const CapabilityOffer&) = default;
};

// None when the version or any code does not read, or when a code is empty (two spaces
// in a row, a trailing space, or nothing after the first space).
[[nodiscard]] std::optional<CapabilityOffer> parse_capability_offer(std::string_view text);

// The version (when given) and the codes, joined by single spaces.
[[nodiscard]] std::string format_capability_list(std::optional<std::uint16_t> version,
                                                 std::span<const std::uint16_t> codes);

// --- Hole punching ------------------------------------------------------------------------

// The command asking a client to punch through to `name` at the address and port;
// `connect` chooses "connect", else "accept". The name bytes are written unchanged.
[[nodiscard]] std::string format_punch_command(std::string_view name,
                                               const std::array<std::uint8_t, 4>& ipv4,
                                               std::uint16_t port, bool connect);

struct PunchResult {
  std::string name;
  bool success = false;

  friend bool operator==(const PunchResult&, const PunchResult&) = default;
};

// NotThisType when the first word is not exactly "punched"; Malformed unless exactly
// a non-empty name and "ok" or "fail" follow, each after one space.
[[nodiscard]] DecodeOutcome<PunchResult> parse_punch_result(std::string_view text);

// --- Share-holder declarations --------------------------------------------------------------

struct ShareDeclaration {
  enum class Kind : std::uint8_t { Withdraw, Declare };
  Kind kind = Kind::Withdraw;
  std::array<std::uint8_t, 32> digest{}; // Declare only; zero for Withdraw

  friend bool operator==(const ShareDeclaration&, const ShareDeclaration&) = default;
};

// None (invalid) for anything but the two forms exactly; upper-case hex digits are
// invalid.
[[nodiscard]] std::optional<ShareDeclaration> parse_share_declaration(std::string_view text);

// --- Operation results and number pairs ---------------------------------------------------

struct ExtensionSuccess {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0; // written as 16 hex digits
};
struct ExtensionFailure {
  std::uint16_t code = 0;
};
using ExtensionResult = std::variant<ExtensionSuccess, ExtensionFailure>;

// E.g. "ok 5 6 00000000000000ff" or "fail 3".
[[nodiscard]] std::string format_extension_result(const ExtensionResult& result);

// The two numbers with one space between them.
[[nodiscard]] std::string format_number_pair(std::uint64_t first, std::uint64_t second);

} // namespace kestrum::protocol
