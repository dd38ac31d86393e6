/*
 * Reads sections "Console" and "Log" into the log output values and section "Blocked" into client
 * block rules. Both readers work on a local result and stop at the first faulty key, so a caller
 * gets a complete set of values or one ConfigKeyError.
 */
#include "import/vantrel_log_blocks.hpp"

#include <array>
#include <string_view>

#include "core/text_trim.hpp"
#include "import/vantrel_ini_keys.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

// One bit of UserMode. `imported` picks the list a set bit goes to: admin_actions when true,
// discarded_tokens when false.
struct UserModeToken {
  std::string_view token;
  std::uint64_t bit;
  bool imported;
};

// The earlier server's notice bits, in its own order.
constexpr std::array<UserModeToken, 27> kUserModeTokens{{
    {"ERROR", 0x2, false},       {"ANNOUNCE", 0x4, false},      {"MBAN", 0x10, true},
    {"MBANCONN", 0x20, true},    {"SBAN", 0x40, true},          {"SBANCONN", 0x80, true},
    {"CHANGE", 0x100, true},     {"KILL", 0x200, true},         {"LEVEL", 0x400, true},
    {"SERVER", 0x800, true},     {"MUZZLE", 0x1000, true},      {"PORT", 0x2000, false},
    {"WALLOP", 0x4000, true},    {"CLOAK", 0x8000, true},       {"FLOOD", 0x10000, true},
    {"MSG", 0x20000, false},     {"WHOIS", 0x40000, false},     {"BROWSE", 0x800000, false},
    {"MOTD", 0x1000000, false},  {"MFRIEND", 0x10000000, true}, {"SFRIEND", 0x20000000, false},
    {"CHANNEL", 0x100000, true}, {"REGISTER", 0x200000, true},  {"VAR", 0x400000, true},
    {"PING", 0x2000000, true},   {"LEECH", 0x4000000, true},    {"SAMENIC", 0x8000000, false},
}};

// Bit 19 and bits 30 to 62, which neither the token table nor the state bits 0 and 3 account for.
// Bit 63 is missing because a negative value is refused earlier. A token added for one of these
// bits also needs its bit cleared here, or the value is refused before the table is used.
constexpr std::uint64_t kUnknownUserModeBits = 0x7FFFFFFFC0080000;

// The last member records the key the rule came from, such as "Vantrel [Blocked] CustomClient3".
ClientBlockRule prefix_rule(std::string pattern, const std::string& message, std::string_view key) {
  return ClientBlockRule{true, std::move(pattern), ClientBlockMatchMode::Prefix, message,
                         "Vantrel [Blocked] " + std::string(key)};
}

} // namespace

std::expected<LogOutputValues, ConfigKeyError>
read_vantrel_log_output(const IniDocument& document, const LogOutputValues& base) {
  LogOutputValues values = base;
  if (const IniKey mode = find_key(document, "Console", "UserMode"); mode.present()) {
    const auto bits = read_ini_integer(mode);
    if (!bits) {
      return std::unexpected(bits.error());
    }
    // Checked before the cast, which would turn -1 into a mask with every bit set.
    if (*bits < 0) {
      return std::unexpected(mode.error(Kind::OutOfRange));
    }
    const auto mask = static_cast<std::uint64_t>(*bits);
    if ((mask & kUnknownUserModeBits) != 0) {
      return std::unexpected(mode.error(Kind::UnknownUserModeBits));
    }
    // A present UserMode replaces the lists of `base` instead of adding to them, so 0 leaves all
    // three empty.
    values.admin_actions.clear();
    values.discarded_tokens.clear();
    values.discarded_state_bits.clear();
    // For example 19 (0x13) has bits 0, 1 and 4: MBAN goes to admin_actions, ERROR to
    // discarded_tokens, and the loop below records state bit 0.
    for (const auto& token : kUserModeTokens) {
      if ((mask & token.bit) == 0) {
        continue;
      }
      if (token.imported) {
        values.admin_actions.emplace(token.token);
      } else {
        values.discarded_tokens.emplace_back(token.token);
      }
    }
    for (const std::uint32_t state_bit : {0U, 3U}) {
      if ((mask & (std::uint64_t{1} << state_bit)) != 0) {
        values.discarded_state_bits.push_back(state_bit);
      }
    }
  }
  for (const auto& [key, target] :
       {std::pair{"Login", &values.login}, std::pair{"Search", &values.search},
        std::pair{"Transfers", &values.transfers}}) {
    if (auto read = read_ini_flag_into(find_key(document, "Log", key), *target); !read) {
      return std::unexpected(read.error());
    }
  }
  return values;
}

std::expected<ClientBlockValues, ConfigKeyError>
read_vantrel_client_blocks(const IniDocument& document) {
  ClientBlockValues values;
  std::string message;
  if (const IniKey use = find_key(document, "Blocked", "UseCustomMessage"); use.present()) {
    const auto choice = read_ini_ranged(use, 0, 2);
    if (!choice) {
      return std::unexpected(choice.error());
    }
    const IniKey custom = find_key(document, "Blocked", "CustomMessage");
    // Only choice 1 takes the custom text. With another accepted choice, or without the key, the
    // message stays empty and a "$" in CustomMessage is no error.
    if (*choice == 1 && custom.present()) {
      // The earlier server expanded "$" sequences in this text; this server would not.
      if (custom.entry->value.find('$') != std::string::npos) {
        return std::unexpected(custom.error(Kind::DollarSign));
      }
      message = custom.entry->value;
    }
  }
  const IniKey floodster = find_key(document, "Blocked", "Floodster");
  values.floodster_line = floodster.line();
  const auto blocked = read_ini_flag(floodster);
  if (!blocked) {
    return std::unexpected(blocked.error());
  }
  if (blocked->value_or(false)) {
    values.rules.push_back(prefix_rule("floodster", message, "Floodster"));
  }
  // Looks up CustomClient0 to CustomClient31 by name, so a gap in the numbering does not end the
  // search. An empty value is skipped: as a prefix it would fit any text.
  for (int i = 0; i < 32; ++i) {
    const std::string key = "CustomClient" + std::to_string(i);
    const IniKey client = find_key(document, "Blocked", key);
    if (!client.present() || client.entry->value.empty()) {
      continue;
    }
    if (utf8_char_count(client.entry->value) > 32) {
      return std::unexpected(config_key_error("Blocked", key, client.line(), Kind::TooLong));
    }
    values.rules.push_back(prefix_rule(client.entry->value, message, key));
  }
  return values;
}

} // namespace kestrum
