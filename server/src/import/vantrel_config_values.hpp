#pragma once

// Small readers of single values of the earlier server's configuration, and of the
// lists and items the import takes from its folder. Each gives its value or the
// ConfigKeyError (or ImportItemError) that the import reports; none clamps a value.
//
// Integers are read with parse_legacy_integer (vantrel_ini_keys.hpp): an optional "-",
// then ASCII digits; anything else, an overflow included, is NotInteger. Pure.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "import/config_key_error.hpp"
#include "import/import_folder.hpp"
#include "import/vantrel_channels.hpp"
#include "import/vantrel_ini_document.hpp"

namespace kestrum {

// A key of section "Share" read as a count: absent gives `base`; 0 gives none (no
// count); a negative value OutOfRange; a value that is not an integer NotInteger.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, ConfigKeyError> read_share_limit_key(
    const IniDocument& config, std::string_view key, std::uint64_t base);

// One entry read as a number of the given range; NotInteger or OutOfRange at the entry.
// `key` names it as the known-key table spells it.
[[nodiscard]] std::expected<std::uint16_t, ConfigKeyError> read_number_below_1024(
    const ConfigKeyName& key, const IniEntry& entry);
[[nodiscard]] std::expected<std::uint16_t, ConfigKeyError> read_port_number(const ConfigKeyName& key,
                                                                            const IniEntry& entry);
[[nodiscard]] std::expected<std::uint8_t, ConfigKeyError> read_level_1_to_15(const ConfigKeyName& key,
                                                                             const IniEntry& entry);

// A copy of the value, or ControlCharacter when it holds U+0000..U+001F or U+007F..U+009F.
[[nodiscard]] std::expected<std::string, ConfigKeyError> read_plain_text_value(const ConfigKeyName& key,
                                                                               const IniEntry& entry);

// The errors of [Server] LoginPass and ReportHost; the failure behind them is not kept.
[[nodiscard]] ConfigKeyError login_pass_hash_issue(std::uint64_t line);
[[nodiscard]] ConfigKeyError login_pass_check_issue(std::uint64_t line);
[[nodiscard]] ConfigKeyError report_host_issue(std::uint64_t line);

// The imported filename block texts: each trimmed of white space; (distinct texts,
// repeats removed), or the index from 0 of the first text that is empty or a single
// character once trimmed.
struct RuleTextCounts {
  std::size_t distinct = 0;
  std::size_t repeats = 0;
  friend bool operator==(const RuleTextCounts&, const RuleTextCounts&) = default;
};
[[nodiscard]] std::expected<RuleTextCounts, std::size_t> normalise_rule_texts(
    const std::vector<std::string>& texts);

// The import's refusals of a selection's items.
struct ImportItemError {
  enum class Kind : std::uint8_t {
    MissingFile,    // "missing-file": a selected family's file is not in the folder
    UnknownChannel, // "unknown-channel": a selected channel name names no source channel
  };
  Kind kind = Kind::MissingFile;
  std::string name; // the file name, or the channel name as the operator gave it
  friend bool operator==(const ImportItemError&, const ImportItemError&) = default;
};
[[nodiscard]] std::string_view error_code(const ImportItemError& error) noexcept;
[[nodiscard]] std::string error_debug(const ImportItemError& error);

// The bytes of a selected family's file, recording its SHA-256 (64 lower-case hex digits)
// in `digests` under the file name; none when the family is not selected.
[[nodiscard]] std::expected<std::optional<std::string_view>, ImportItemError> import_source_item(
    const std::set<ImportFamily>& selection,
    const std::map<std::string, ImportFileBytes, std::less<>>& files,
    std::map<std::string, std::string, std::less<>>& digests, ImportFamily family);

// The source channels the operator chose, in source order, names matched ignoring ASCII
// case; all of them without a choice. A chosen name of 0 or over 32 bytes, holding NUL,
// CR or LF, or matching no source channel is UnknownChannel (names tried in byte order).
[[nodiscard]] std::expected<std::vector<ImportedChannel>, ImportItemError> filter_selected_channels(
    const std::optional<std::set<std::string, std::less<>>>& selection,
    std::vector<ImportedChannel> channels);

} // namespace kestrum
