#include "import/config/vantrel_ini_keys.hpp"

#include <limits>

#include "import/readers/legacy_text.hpp"

namespace kestrum {

using KeyReason = ConfigKeyReason::Kind;

std::expected<std::int64_t, LegacyIntegerError>
parse_legacy_integer(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::unexpected(LegacyIntegerError::NotANumber);
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected(LegacyIntegerError::NotANumber);
    }
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = parse_plain_digits(text, negative ? kMax + 1 : kMax);
  if (!magnitude) {
    return std::unexpected(LegacyIntegerError::TooLarge);
  }
  if (!negative) {
    return static_cast<std::int64_t>(*magnitude);
  }
  return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(*magnitude);
}

ConfigKeyError config_key_error(std::string_view section, std::string_view key,
                                std::optional<std::uint64_t> line, ConfigKeyReason::Kind kind) {
  return ConfigKeyError{ConfigKeyName{std::string(section), std::string(key)}, line,
                        ConfigKeyReason{kind, {}, 0}};
}

std::unexpected<ConfigKeyError> rejected_by_kestrum(std::string_view section, std::string_view key,
                                                    std::optional<std::uint64_t> line) {
  return std::unexpected(
      config_key_error(section, key, line, ConfigKeyReason::Kind::RejectedByKestrum));
}

ConfigKeyError config_key_error_related(std::string_view section, std::string_view key,
                                        std::optional<std::uint64_t> line,
                                        ConfigKeyReason::Kind kind, ConfigKeyName related) {
  return ConfigKeyError{ConfigKeyName{std::string(section), std::string(key)}, line,
                        ConfigKeyReason{kind, std::move(related), 0}};
}

std::optional<std::uint64_t> IniKey::line() const noexcept {
  if (entry == nullptr) {
    return std::nullopt;
  }
  return entry->line;
}

ConfigKeyName IniKey::name() const {
  return ConfigKeyName{std::string(section), std::string(key)};
}

ConfigKeyError IniKey::error(ConfigKeyReason::Kind kind) const {
  return config_key_error(section, key, line(), kind);
}

ConfigKeyError IniKey::error(ConfigKeyReason::Kind kind, ConfigKeyName related) const {
  return config_key_error_related(section, key, line(), kind, std::move(related));
}

IniKey find_key(const IniDocument& document, std::string_view section,
                std::string_view key) noexcept {
  return IniKey{section, key, document.find_entry(section, key)};
}

std::expected<std::int64_t, ConfigKeyError> read_ini_integer(const IniKey& key) {
  const auto value = parse_legacy_integer(key.entry->value);
  if (!value) {
    return std::unexpected(key.error(KeyReason::NotInteger));
  }
  return *value;
}

std::expected<std::int64_t, ConfigKeyError> read_ini_ranged(const IniKey& key, std::int64_t low,
                                                            std::int64_t high) {
  const auto value = read_ini_integer(key);
  if (value && (*value < low || *value > high)) {
    return std::unexpected(key.error(KeyReason::OutOfRange));
  }
  return value;
}

std::expected<std::uint32_t, ConfigKeyError> read_ini_u32_positive(const IniKey& key) {
  const auto value = read_ini_ranged(key, 1, std::numeric_limits<std::uint32_t>::max());
  if (!value) {
    return std::unexpected(value.error());
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::uint32_t, ConfigKeyError> read_ini_u32(const IniKey& key) {
  const auto value = read_ini_ranged(key, 0, std::numeric_limits<std::uint32_t>::max());
  if (!value) {
    return std::unexpected(value.error());
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::optional<bool>, ConfigKeyError> read_ini_flag(const IniKey& key) {
  if (!key.present()) {
    return std::optional<bool>{};
  }
  const std::string_view value = key.entry->value;
  if (value != "0" && value != "1") {
    return std::unexpected(key.error(KeyReason::Not0Or1));
  }
  return std::optional<bool>(value == "1");
}

std::expected<void, ConfigKeyError> read_ini_flag_into(const IniKey& key, bool& target) {
  const auto flag = read_ini_flag(key);
  if (!flag) {
    return std::unexpected(flag.error());
  }
  target = flag->value_or(target);
  return {};
}

std::expected<bool, ConfigKeyError> read_ini_zero_only(const IniKey& key) {
  const auto flag = read_ini_flag(key);
  if (!flag) {
    return std::unexpected(flag.error());
  }
  if (flag->value_or(false)) {
    return std::unexpected(key.error(KeyReason::Only0Accepted));
  }
  return flag->has_value();
}

std::expected<std::optional<bool>, ConfigKeyError> read_ini_flag_pair(const IniKey& first,
                                                                      const IniKey& second) {
  const auto a = read_ini_flag(first);
  if (!a) {
    return a;
  }
  const auto b = read_ini_flag(second);
  if (!b) {
    return b;
  }
  if (!a->has_value() || !b->has_value()) {
    return std::optional<bool>{};
  }
  if (**a != **b) {
    return std::unexpected(second.error(KeyReason::DiffersFrom, first.name()));
  }
  return *a;
}

std::expected<void, ConfigKeyError> read_ini_flag_pair_into(const IniKey& first,
                                                            const IniKey& second, bool& target) {
  const auto flag = read_ini_flag_pair(first, second);
  if (!flag) {
    return std::unexpected(flag.error());
  }
  target = flag->value_or(target);
  return {};
}

} // namespace kestrum
