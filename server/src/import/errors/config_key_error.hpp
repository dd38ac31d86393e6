#pragma once

// ConfigKeyError: the first value of the earlier server's configuration that cannot be
// carried over exactly. Every reader of that configuration stops at such a value and
// returns this record; the import error shows it and the administration documents name
// its reason by code.
//
// ConfigKeyReason is a struct with a `kind` and the one extra value three groups of kinds
// carry: a related key (DiffersFrom, ConflictsWith, ItemCountDiffersFrom) or an item
// number (InvalidFilenameRule, ItemNot0Or1, UnmatchableRedirectEntry). The kind's number
// is its issue code (1 not a decimal integer, 3 out of range, 18 control character, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// A configuration key as the import names it: shown as "[section] key".
struct ConfigKeyName {
  std::string section;
  std::string key;
  friend bool operator==(const ConfigKeyName&, const ConfigKeyName&) = default;
};

[[nodiscard]] std::string key_display(const ConfigKeyName& key);

struct ConfigKeyReason {
  enum class Kind : std::uint8_t {
    Missing,
    NotInteger,
    Not0Or1,
    OutOfRange,
    Only0Accepted,
    Only1Accepted,
    DiffersFrom,
    ConflictsWith,
    TooManyPortWords,
    FirstPortWordDropped,
    AmbiguousPortWord,
    NoPortLeft,
    DuplicatePort,
    NotIpv4Address,
    BelowOneSecond,
    NotWholeSeconds,
    NotWholeMinutes,
    Empty,
    ControlCharacter,
    DoubleQuote,
    DollarSign,
    Separator,
    UnknownLanguage,
    NotGraphicAscii,
    InvalidPassword,
    InvalidServerName,
    NotRepresentableInCp932,
    InvalidUsername,
    DuplicateName,
    TooLong,
    ChannelNameChangedByNormalization,
    InvalidChannelName,
    TooSmallForForceEnterChannel,
    UnknownUserModeBits,
    InvalidFilenameRule,
    ItemCountDiffersFrom,
    ItemNot0Or1,
    UnmatchableRedirectEntry,
    LongerThanIniReadBuffer,
    EnclosedInQuotes,
    RejectedByKestrum,
  };
  static constexpr std::size_t kKinds = 41;
  // The earlier server's INI read buffer; LongerThanIniReadBuffer always names it.
  static constexpr std::uint32_t kIniReadBuffer = 2047;

  Kind kind = Kind::Missing;
  ConfigKeyName related; // DiffersFrom, ConflictsWith, ItemCountDiffersFrom
  std::uint64_t item = 0; // InvalidFilenameRule, ItemNot0Or1, UnmatchableRedirectEntry

  friend bool operator==(const ConfigKeyReason&, const ConfigKeyReason&) = default;
};

// The kebab-case code of the reason ("out-of-range").
[[nodiscard]] std::string_view reason_code(ConfigKeyReason::Kind kind) noexcept;
// The display text, with the related key or item number filled in.
[[nodiscard]] std::string reason_text(const ConfigKeyReason& reason);

struct ConfigKeyError {
  ConfigKeyName key;
  std::optional<std::uint64_t> line; // absent when the key is missing or the fault is not the entry's
  ConfigKeyReason reason;
  friend bool operator==(const ConfigKeyError&, const ConfigKeyError&) = default;
};

// "Vantrel config [S] K (line N) <reason>", or "Vantrel config [S] K: <reason>" without a line.
[[nodiscard]] std::string error_text(const ConfigKeyError& error);
// "ConfigKeyError { key: [S] K, line: Some(N), reason: OutOfRange }".
[[nodiscard]] std::string error_debug(const ConfigKeyError& error);

} // namespace kestrum
