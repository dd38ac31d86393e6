#include "import/errors/config_key_error.hpp"

#include <array>

#include <fmt/format.h>

namespace kestrum {
namespace {

struct ReasonEntry {
  std::string_view code;
  std::string_view debug;
  std::string_view text; // "{}" marks where the related key or number goes
};

using ReasonKind = ConfigKeyReason::Kind;

constexpr std::array<ReasonEntry, ConfigKeyReason::kKinds> kReasons{{
    {"missing", "Missing", "the key is missing"},
    {"not-integer", "NotInteger", "is not a decimal integer"},
    {"not-0-or-1", "Not0Or1", "is neither 0 nor 1"},
    {"out-of-range", "OutOfRange", "is out of range"},
    {"only-0-accepted", "Only0Accepted", "only 0 is accepted"},
    {"only-1-accepted", "Only1Accepted", "only 1 is accepted"},
    {"differs-from", "DiffersFrom", "differs from {}"},
    {"conflicts-with", "ConflictsWith", "conflicts with {}"},
    {"too-many-port-words", "TooManyPortWords", "has more port words than accepted"},
    {"first-port-word-dropped", "FirstPortWordDropped", "the first port word is 0 or has no digit"},
    {"ambiguous-port-word", "AmbiguousPortWord",
     "has a word with digits that is not a decimal port number"},
    {"no-port-left", "NoPortLeft", "leaves no port"},
    {"duplicate-port", "DuplicatePort", "repeats a port"},
    {"not-ipv4-address", "NotIpv4Address", "is not an IPv4 address"},
    {"below-one-second", "BelowOneSecond", "is shorter than one second"},
    {"not-whole-seconds", "NotWholeSeconds", "is not a whole number of seconds"},
    {"not-whole-minutes", "NotWholeMinutes", "is not a whole number of minutes"},
    {"empty", "Empty", "is empty"},
    {"control-character", "ControlCharacter", "contains a control character"},
    {"double-quote", "DoubleQuote", "contains a double quote"},
    {"dollar-sign", "DollarSign", "contains a dollar sign"},
    {"separator", "Separator", "contains a separator character"},
    {"unknown-language", "UnknownLanguage", "names an unknown language"},
    {"not-graphic-ascii", "NotGraphicAscii", "is not graphic ASCII (0x21-0x7E)"},
    {"invalid-password", "InvalidPassword", "is not an acceptable password"},
    {"invalid-server-name", "InvalidServerName", "is not an acceptable server name"},
    {"not-representable-in-cp932", "NotRepresentableInCp932",
     "contains a character that Shift_JIS (CP932) cannot represent"},
    {"invalid-username", "InvalidUsername", "is not an acceptable username"},
    {"duplicate-name", "DuplicateName", "repeats another name"},
    {"too-long", "TooLong", "is too long"},
    {"channel-name-changed-by-normalization", "ChannelNameChangedByNormalization",
     "changes when normalized as a channel name"},
    {"invalid-channel-name", "InvalidChannelName", "is not an acceptable channel name"},
    {"too-small-for-force-enter-channel", "TooSmallForForceEnterChannel",
     "is too small for a force-enter channel"},
    {"unknown-user-mode-bits", "UnknownUserModeBits", "sets bits with no known meaning"},
    {"invalid-filename-rule", "InvalidFilenameRule",
     "piece {} (counting every '|'-separated piece, empty ones included) is not a usable "
     "filename rule"},
    {"item-count-differs-from", "ItemCountDiffersFrom", "has a different number of items from {}"},
    {"item-not-0-or-1", "ItemNot0Or1", "item {} is neither 0 nor 1"},
    {"unmatchable-redirect-entry", "UnmatchableRedirectEntry",
     "item {} can never match a lowercase host:port"},
    {"longer-than-ini-read-buffer", "LongerThanIniReadBuffer",
     "is longer than {} bytes in CP932 (the INI read buffer)"},
    {"enclosed-in-quotes", "EnclosedInQuotes",
     "is enclosed in matching quotes that an INI reader may strip"},
    {"rejected-by-kestrum", "RejectedByKestrum", "was rejected by Kestrum"},
}};

const ReasonEntry& reason_entry_of(ReasonKind kind) noexcept { return kReasons[static_cast<std::size_t>(kind)]; }

bool carries_key(ReasonKind kind) noexcept {
  return kind == ReasonKind::DiffersFrom || kind == ReasonKind::ConflictsWith ||
         kind == ReasonKind::ItemCountDiffersFrom;
}

bool carries_item(ReasonKind kind) noexcept {
  return kind == ReasonKind::InvalidFilenameRule || kind == ReasonKind::ItemNot0Or1 ||
         kind == ReasonKind::UnmatchableRedirectEntry;
}

} // namespace

std::string key_display(const ConfigKeyName& key) {
  return "[" + key.section + "] " + key.key;
}

std::string_view reason_code(ConfigKeyReason::Kind kind) noexcept { return reason_entry_of(kind).code; }

std::string reason_text(const ConfigKeyReason& reason) {
  const auto text = reason_entry_of(reason.kind).text;
  if (carries_key(reason.kind)) {
    return fmt::format(fmt::runtime(text), key_display(reason.related));
  }
  if (carries_item(reason.kind)) {
    return fmt::format(fmt::runtime(text), reason.item);
  }
  if (reason.kind == ReasonKind::LongerThanIniReadBuffer) {
    return fmt::format(fmt::runtime(text), ConfigKeyReason::kIniReadBuffer);
  }
  return std::string(text);
}

std::string error_text(const ConfigKeyError& error) {
  if (error.line) {
    return fmt::format("Vantrel config {} (line {}) {}", key_display(error.key), *error.line,
                       reason_text(error.reason));
  }
  return fmt::format("Vantrel config {}: {}", key_display(error.key), reason_text(error.reason));
}

std::string error_debug(const ConfigKeyError& error) {
  const auto line = error.line ? fmt::format("Some({})", *error.line) : std::string("None");
  std::string reason(reason_entry_of(error.reason.kind).debug);
  if (carries_key(error.reason.kind)) {
    reason += "(" + key_display(error.reason.related) + ")";
  } else if (carries_item(error.reason.kind)) {
    reason += fmt::format("({})", error.reason.item);
  }
  return fmt::format("ConfigKeyError {{ key: {}, line: {}, reason: {} }}", key_display(error.key),
                     line, reason);
}

} // namespace kestrum
