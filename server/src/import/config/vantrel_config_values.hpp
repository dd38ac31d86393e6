#pragma once

// Small readers of single values of the earlier server's configuration. Each gives its
// value or the ConfigKeyError that the import reports; none clamps a value. The items
// the import takes from its folder are read in vantrel_source_items.hpp.
//
// Integers are read with parse_legacy_integer (vantrel_ini_keys.hpp): an optional "-",
// then ASCII digits; anything else, an overflow included, is NotInteger. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/errors/config_key_error.hpp"
#include "import/readers/vantrel_ini_document.hpp"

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

} // namespace kestrum
