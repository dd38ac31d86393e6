#pragma once

// The value readers every section reader of the earlier server's configuration shares:
// the strict integer, the flags, flag pairs and the unsigned ranges. Each reads one
// entry (or one key of a document) and gives the value or the ConfigKeyError naming the
// key, the entry's line and the reason. Nothing is clamped. Pure and thread-safe.
//
// Integer grammar (the value is already trimmed by the document):
//   integer = [ "-" ] 1*DIGIT        ; fits a signed 64-bit number; "-0" is 0
// No "+", no inner blanks, no other characters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

enum class LegacyIntegerError : std::uint8_t {
  NotANumber, // the text breaks the grammar
  TooLarge,   // the digits do not fit a signed 64-bit number
};

[[nodiscard]] std::expected<std::int64_t, LegacyIntegerError>
parse_legacy_integer(std::string_view text) noexcept;

// The error of `kind` at `key`, with the line given (none when the fault is not an
// entry's).
[[nodiscard]] ConfigKeyError config_key_error(std::string_view section, std::string_view key,
                                              std::optional<std::uint64_t> line,
                                              ConfigKeyReason::Kind kind);
// The refusal of a key whose value the settings model does not take
// (RejectedByKestrum), as a reader or an applier returns it.
[[nodiscard]] std::unexpected<ConfigKeyError>
rejected_by_kestrum(std::string_view section, std::string_view key,
                    std::optional<std::uint64_t> line);
// The same with the related key (DiffersFrom, ConflictsWith, ItemCountDiffersFrom).
[[nodiscard]] ConfigKeyError config_key_error_related(std::string_view section,
                                                      std::string_view key,
                                                      std::optional<std::uint64_t> line,
                                                      ConfigKeyReason::Kind kind,
                                                      ConfigKeyName related);

// One present key of a document: its name as the known-key table spells it and its entry.
struct IniKey {
  std::string_view section;
  std::string_view key;
  const IniEntry* entry = nullptr; // null when the document lacks the key

  [[nodiscard]] bool present() const noexcept { return entry != nullptr; }
  [[nodiscard]] std::optional<std::uint64_t> line() const noexcept;
  [[nodiscard]] ConfigKeyName name() const;
  [[nodiscard]] ConfigKeyError error(ConfigKeyReason::Kind kind) const;
  [[nodiscard]] ConfigKeyError error(ConfigKeyReason::Kind kind, ConfigKeyName related) const;
};

[[nodiscard]] IniKey find_key(const IniDocument& document, std::string_view section,
                              std::string_view key) noexcept;

// The entry's integer; both faults of the parse are NotInteger. `key` must be present.
[[nodiscard]] std::expected<std::int64_t, ConfigKeyError> read_ini_integer(const IniKey& key);
// The entry's integer within [low, high], else OutOfRange. `key` must be present.
[[nodiscard]] std::expected<std::int64_t, ConfigKeyError>
read_ini_ranged(const IniKey& key, std::int64_t low, std::int64_t high);

// 1..4294967295 and 0..4294967295. `key` must be present.
[[nodiscard]] std::expected<std::uint32_t, ConfigKeyError> read_ini_u32_positive(const IniKey& key);
[[nodiscard]] std::expected<std::uint32_t, ConfigKeyError> read_ini_u32(const IniKey& key);

// A flag is exactly "0" or "1", else Not0Or1; none for an absent key.
[[nodiscard]] std::expected<std::optional<bool>, ConfigKeyError> read_ini_flag(const IniKey& key);
// read_ini_flag into `target`, which keeps its value when the key is absent.
[[nodiscard]] std::expected<void, ConfigKeyError> read_ini_flag_into(const IniKey& key,
                                                                     bool& target);
// A key that accepts only "0" ("1" Only0Accepted, anything else Not0Or1); true when present.
[[nodiscard]] std::expected<bool, ConfigKeyError> read_ini_zero_only(const IniKey& key);

// A flag kept in two sections: each present key must be a flag (the first checked
// first); the value only when both are present and equal; DiffersFrom on the second key
// (related: the first) when they differ; none when either is absent.
[[nodiscard]] std::expected<std::optional<bool>, ConfigKeyError>
read_ini_flag_pair(const IniKey& first, const IniKey& second);
// read_ini_flag_pair into `target`, which keeps its value unless both keys give one.
[[nodiscard]] std::expected<void, ConfigKeyError>
read_ini_flag_pair_into(const IniKey& first, const IniKey& second, bool& target);

} // namespace kestrum
