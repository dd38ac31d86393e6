#include "import/vantrel_config_values.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "import/legacy_text.hpp"
#include "import/vantrel_ini_keys.hpp"
#include "tls/certificate_der.hpp"

namespace kestrum {
namespace {

using ConfigReason = ConfigKeyReason::Kind;

ConfigKeyError at_entry(const ConfigKeyName& key, const IniEntry& entry, ConfigReason reason) {
  return ConfigKeyError{key, entry.line, ConfigKeyReason{reason, {}, 0}};
}

ConfigKeyError server_key(std::string_view key, std::uint64_t line, ConfigReason reason) {
  return ConfigKeyError{ConfigKeyName{"Server", std::string(key)}, line, ConfigKeyReason{reason, {}, 0}};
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

bool valid_channel_choice(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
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
  const std::string_view value = entry.value;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    const bool c1 = byte == 0xc2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || c1) {
      return std::unexpected(at_entry(key, entry, ConfigReason::ControlCharacter));
    }
  }
  return entry.value;
}

ConfigKeyError login_pass_hash_issue(std::uint64_t line) {
  return server_key("LoginPass", line, ConfigReason::InvalidPassword);
}

ConfigKeyError login_pass_check_issue(std::uint64_t line) {
  return server_key("LoginPass", line, ConfigReason::RejectedByKestrum);
}

ConfigKeyError report_host_issue(std::uint64_t line) {
  return server_key("ReportHost", line, ConfigReason::RejectedByKestrum);
}

std::expected<RuleTextCounts, std::size_t> normalise_rule_texts(const std::vector<std::string>& texts) {
  std::unordered_set<std::string_view> distinct;
  RuleTextCounts counts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto trimmed = trim_white_space(texts[i]);
    if (trimmed.size() < 2) {
      return std::unexpected(i);
    }
    if (distinct.insert(trimmed).second) {
      ++counts.distinct;
    } else {
      ++counts.repeats;
    }
  }
  return counts;
}

std::string_view error_code(const ImportItemError& error) noexcept {
  return error.kind == ImportItemError::Kind::MissingFile ? "missing-file" : "unknown-channel";
}

std::string error_debug(const ImportItemError& error) {
  return fmt::format("{}({:?})",
                     error.kind == ImportItemError::Kind::MissingFile ? "MissingFile" : "UnknownChannel",
                     error.name);
}

std::expected<std::optional<std::string_view>, ImportItemError> import_source_item(
    const std::set<ImportFamily>& selection,
    const std::map<std::string, ImportFileBytes, std::less<>>& files,
    std::map<std::string, std::string, std::less<>>& digests, ImportFamily family) {
  if (!selection.contains(family)) {
    return std::optional<std::string_view>{};
  }
  const auto name = family_name(family);
  const auto found = files.find(name);
  if (found == files.end()) {
    return std::unexpected(ImportItemError{ImportItemError::Kind::MissingFile, std::string(name)});
  }
  digests.insert_or_assign(std::string(name), sha256_hex(found->second.view()));
  return std::optional<std::string_view>(found->second.view());
}

std::expected<std::vector<ImportedChannel>, ImportItemError> filter_selected_channels(
    const std::optional<std::set<std::string, std::less<>>>& selection,
    std::vector<ImportedChannel> channels) {
  if (!selection) {
    return channels;
  }
  const auto chosen = [&](std::string_view name) {
    if (!valid_channel_choice(name)) {
      return false;
    }
    for (const auto& wanted : *selection) {
      if (encoding::ascii_iequals(wanted, name)) {
        return true;
      }
    }
    return false;
  };
  for (const auto& wanted : *selection) {
    bool known = false;
    if (valid_channel_choice(wanted)) {
      for (const auto& channel : channels) {
        if (encoding::ascii_iequals(wanted, channel.name)) {
          known = true;
          break;
        }
      }
    }
    if (!known) {
      return std::unexpected(ImportItemError{ImportItemError::Kind::UnknownChannel, wanted});
    }
  }
  std::vector<ImportedChannel> kept;
  for (auto& channel : channels) {
    if (chosen(channel.name)) {
      kept.push_back(std::move(channel));
    }
  }
  return kept;
}

} // namespace kestrum
