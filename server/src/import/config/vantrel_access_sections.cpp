#include "import/config/vantrel_access_sections.hpp"

#include <algorithm>

#include "accounts/deny_entries.hpp"
#include "import/readers/legacy_text.hpp"
#include "import/config/vantrel_ini_keys.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

ConfigKeyError item_error(const IniKey& key, Kind kind, std::uint64_t item) {
  auto error = key.error(kind);
  error.reason.item = item;
  return error;
}

// The tokens of a list value; a double quote anywhere is refused first, so no token is
// ever quoted.
std::expected<std::vector<std::string_view>, ConfigKeyError> list_tokens(const IniKey& key) {
  const std::string_view value = key.entry->value;
  if (value.find('"') != std::string_view::npos) {
    return std::unexpected(key.error(Kind::DoubleQuote));
  }
  std::vector<std::string_view> tokens;
  for (const auto& range : protocol::tokenize_payload(value)) {
    tokens.push_back(range.in(value));
  }
  return tokens;
}

bool holds_separator(std::string_view text) noexcept {
  return text.find_first_of("\t ,|") != std::string_view::npos ||
         text.find("\xe3\x80\x80") != std::string_view::npos; // U+3000
}

} // namespace

bool is_matchable_redirect_entry(std::string_view text) noexcept {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const auto host = text.substr(0, colon);
  const auto port = text.substr(colon + 1);
  if (host.empty() || std::ranges::any_of(host, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  if (port.empty() || port.front() == '0') {
    return false;
  }
  const auto number = parse_plain_digits(port, 65535);
  return number.has_value() && *number >= 1;
}

std::expected<ConsentSectionValues, ConfigKeyError>
read_vantrel_consent_settings(const IniDocument& document, const VantrelConfigBase& base,
                              std::optional<bool> login_im_enabled) {
  ConsentSectionValues values{std::nullopt, base.settings.consent};
  ConsentSettings& consent = values.consent;
  const auto key = [&](std::string_view name) { return find_key(document, "NewReport", name); };

  // Checked although this server has no use for it.
  if (const auto attest = read_ini_flag(key("Attest_Enable")); !attest) {
    return std::unexpected(attest.error());
  }
  const IniKey count = key("Attest_Cnt");
  values.mistype_key = count.line();
  if (count.present()) {
    const auto attempts = read_ini_ranged(count, 0, 65535);
    if (!attempts) {
      return std::unexpected(attempts.error());
    }
    consent.mistype_ban_enabled = *attempts > 0;
    if (*attempts > 0) {
      consent.mistype_ban_attempts = static_cast<std::uint16_t>(*attempts);
      consent.mistype_ban_hours = 24;
    }
  }
  if (const IniKey days = key("Attest_Day"); days.present()) {
    const auto read = read_ini_ranged(days, 1, 65535);
    if (!read) {
      return std::unexpected(read.error());
    }
    consent.retention_days = static_cast<std::uint16_t>(*read);
  }
  if (auto read = read_ini_flag_into(key("Attest_Upload"), consent.transfer_block); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_ini_flag_into(key("Attest_Write"), consent.chat_block); !read) {
    return std::unexpected(read.error());
  }
  consent.enabled = login_im_enabled.value_or(consent.enabled);
  return values;
}

std::expected<BlockSectionValues, ConfigKeyError>
read_vantrel_block_settings(const IniDocument& document, const VantrelConfigBase& base) {
  const auto& settings = base.settings;
  BlockSectionValues values;
  values.user_id_fragments = base.user_id_fragments;
  values.password_entries = base.password_entries;
  values.user_id_blacklist_enabled = settings.user_id_blacklist_enabled;
  values.password_minimum_length_enabled = settings.password_minimum_length_enabled;
  values.password_minimum_length = settings.password_minimum_length;

  if (auto read = read_ini_flag_pair_into(find_key(document, "Other2", "BlockIdNameEnabled"),
                                          find_key(document, "Other5", "BlockIdNameEnabled"),
                                          values.user_id_blacklist_enabled);
      !read) {
    return std::unexpected(read.error());
  }
  if (const IniKey name = find_key(document, "Other5", "BlockIdName"); name.present()) {
    const std::string& fragment = name.entry->value;
    if (holds_separator(fragment)) {
      return std::unexpected(name.error(Kind::Separator));
    }
    values.user_id_fragments.clear();
    if (!fragment.empty()) {
      values.user_id_fragments.push_back(fragment);
    }
  }
  if (const IniKey passwords = find_key(document, "Other6", "BlockPassword"); passwords.present()) {
    std::vector<std::string> words;
    std::string_view rest = passwords.entry->value;
    for (;;) {
      const auto space = rest.find(' ');
      if (const auto word = rest.substr(0, space); !word.empty()) {
        words.emplace_back(word);
      }
      if (space == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(space + 1);
    }
    values.password_entries = dedupe_text_entries(std::move(words));
  }
  if (auto read = read_ini_flag_into(find_key(document, "Other6", "BlockPasswordLengthEnable"),
                                     values.password_minimum_length_enabled);
      !read) {
    return std::unexpected(read.error());
  }
  const IniKey length = find_key(document, "Other6", "BlockPasswordLength");
  values.password_length_key = length.line();
  if (length.present()) {
    const auto read = read_ini_ranged(length, 1, 255);
    if (!read) {
      return std::unexpected(read.error());
    }
    values.password_minimum_length = static_cast<std::uint8_t>(*read);
  }
  return values;
}

std::expected<RedirectSectionValues, ConfigKeyError> read_vantrel_redirect_settings(
    const IniDocument& document, std::span<const std::uint16_t> listening_ports,
    std::uint16_t report_port, bool report_enabled, const LinkRuntimeSettings& base) {
  RedirectSectionValues values;
  values.redirect_ports = base.meta_ports;
  values.redirect_enabled = base.redirect_enabled;
  const auto key = [&](std::string_view name) { return find_key(document, "Other2", name); };

  if (auto read = read_ini_flag_into(key("EnableRedirect"), values.redirect_enabled); !read) {
    return std::unexpected(read.error());
  }
  const IniKey ports = key("RedirectPort");
  if (ports.present()) {
    const auto tokens = list_tokens(ports);
    if (!tokens) {
      return std::unexpected(tokens.error());
    }
    values.redirect_ports.clear();
    for (const auto token : *tokens) {
      const auto port = parse_legacy_integer(token);
      if (!port) {
        return std::unexpected(ports.error(Kind::NotInteger));
      }
      const std::optional<std::uint16_t> number = protocol::check_nonzero_u16(*port);
      if (!number) {
        return std::unexpected(ports.error(Kind::OutOfRange));
      }
      if (std::ranges::find(values.redirect_ports, *number) == values.redirect_ports.end()) {
        values.redirect_ports.push_back(*number);
      }
    }
  }
  if (values.redirect_enabled) {
    for (const auto port : values.redirect_ports) {
      if (std::ranges::find(listening_ports, port) != listening_ports.end()) {
        return std::unexpected(ports.error(Kind::ConflictsWith, ConfigKeyName{"Server", "Ports"}));
      }
    }
    if (report_enabled &&
        std::ranges::find(values.redirect_ports, report_port) != values.redirect_ports.end()) {
      return std::unexpected(ports.error(Kind::ConflictsWith, ConfigKeyName{"NewReport", "Port"}));
    }
  }

  const IniKey servers = key("RedirectedServer");
  const IniKey checks = key("RedirectedServerCheckList");
  std::optional<std::vector<std::string_view>> server_items;
  std::optional<std::vector<std::string_view>> check_items;
  for (const auto& [list_key, items] :
       {std::pair{&servers, &server_items}, std::pair{&checks, &check_items}}) {
    if (list_key->present()) {
      auto tokens = list_tokens(*list_key);
      if (!tokens) {
        return std::unexpected(tokens.error());
      }
      *items = std::move(*tokens);
    }
  }
  if (server_items && check_items && server_items->size() != check_items->size()) {
    return std::unexpected(checks.error(Kind::ItemCountDiffersFrom, servers.name()));
  }
  const std::size_t items =
      std::max(server_items ? server_items->size() : 0, check_items ? check_items->size() : 0);
  for (std::size_t i = 0; i < items; ++i) {
    if (server_items && !is_matchable_redirect_entry((*server_items)[i])) {
      return std::unexpected(item_error(servers, Kind::UnmatchableRedirectEntry, i + 1));
    }
    if (check_items && (*check_items)[i] != "0" && (*check_items)[i] != "1") {
      return std::unexpected(item_error(checks, Kind::ItemNot0Or1, i + 1));
    }
    if (server_items && check_items) {
      values.redirect_entries.push_back(
          RedirectEntry{std::string((*server_items)[i]), (*check_items)[i] == "1"});
    }
  }
  return values;
}

} // namespace kestrum
