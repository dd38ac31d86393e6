#include "import/config/vantrel_config_values.hpp"

#include "encoding/utf8.hpp"
#include "import/readers/legacy_text.hpp"
#include "import/config/vantrel_ini_keys.hpp"

namespace kestrum {
namespace {

using ConfigReason = ConfigKeyReason::Kind;

ConfigKeyError at_entry(const ConfigKeyName& key, const IniEntry& entry, ConfigReason reason) {
  return ConfigKeyError{key, entry.line, ConfigKeyReason{reason, {}, 0}};
}


std::expected<std::int64_t, ConfigKeyError> read_ranged(const ConfigKeyName& key, const IniEntry& entry,
                                                        std::int64_t low, std::int64_t high) {
  const auto value = parse_legacy_integer(entry.value);
  if (!value) {
    return std::unexpected(at_entry(key, entry, ConfigReason::NotInteger));
  }
  if (*value < low || *value > high) {
    return std::unexpected(at_entry(key, entry, ConfigReason::OutOfRange));
  }
  return *value;
}

} // namespace

std::expected<std::optional<std::uint64_t>, ConfigKeyError> read_share_limit_key(
    const IniDocument& config, std::string_view key, std::uint64_t base) {
  const auto* entry = config.find_entry("Share", key);
  if (entry == nullptr) {
    return std::optional<std::uint64_t>(base);
  }
  const ConfigKeyName name{"Share", std::string(key)};
  const auto value = parse_legacy_integer(entry->value);
  if (!value) {
    return std::unexpected(at_entry(name, *entry, ConfigReason::NotInteger));
  }
  if (*value < 0) {
    return std::unexpected(at_entry(name, *entry, ConfigReason::OutOfRange));
  }
  if (*value == 0) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

std::expected<std::uint16_t, ConfigKeyError> read_number_below_1024(const ConfigKeyName& key,
                                                                    const IniEntry& entry) {
  const auto value = read_ranged(key, entry, 0, 1023);
  if (!value) {
    return std::unexpected(value.error());
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::uint16_t, ConfigKeyError> read_port_number(const ConfigKeyName& key,
                                                              const IniEntry& entry) {
  const auto value = read_ranged(key, entry, 1, 65535);
  if (!value) {
    return std::unexpected(value.error());
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::uint8_t, ConfigKeyError> read_level_1_to_15(const ConfigKeyName& key,
                                                               const IniEntry& entry) {
  const auto value = read_ranged(key, entry, 1, 15);
  if (!value) {
    return std::unexpected(value.error());
  }
  return static_cast<std::uint8_t>(*value);
}

std::expected<std::string, ConfigKeyError> read_plain_text_value(const ConfigKeyName& key,
                                                                 const IniEntry& entry) {
  if (encoding::has_control_character(entry.value)) {
    return std::unexpected(at_entry(key, entry, ConfigReason::ControlCharacter));
  }
  return entry.value;
}

} // namespace kestrum
