/*
 * Turns the console notice mask, the log switches and the blocked client entries of an INI
 * document into plain value structs. Both readers look keys up with find_key, stop at the first
 * bad value and return its error instead of a half-filled result. The log reader starts from a
 * caller's base and replaces what the document sets, while the block reader starts empty and
 * gathers rules that share one message.
 */
#include "import/config/vantrel_log_blocks.hpp"

#include <algorithm>
#include <string_view>

#include "core/text_trim.hpp"
#include "import/config/vantrel_ini_keys.hpp"
#include "observability/log_settings.hpp"
#include "protocol/users/user_mode.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

// The state bits 0 and 3, which the earlier server kept in the same word; they name no
// notice, so they are reported as discarded.
constexpr std::uint32_t kStateBits[] = {0, 3};

// Any other bit outside the notice categories: the earlier server never set one.
constexpr std::uint64_t kUnknownUserModeBits =
    ~(protocol::ALL_USER_MODE_BITS | std::uint64_t{1} << 0 | std::uint64_t{1} << 3) &
    std::uint64_t{0x7FFF'FFFF'FFFF'FFFF};

// Whether this server logs the notices of `category` as administration actions.
bool is_admin_notice_mode(std::string_view category) {
  return std::ranges::find(kAdminNoticeModes, category) != kAdminNoticeModes.end();
}

// Builds an enabled prefix rule. The last field names the key the rule came from, so a rule can be
// traced back to, for example, CustomClient3.
ClientBlockRule prefix_rule(std::string pattern, const std::string& message, std::string_view key) {
  return ClientBlockRule{true, std::move(pattern), ClientBlockMatchMode::Prefix, message,
                         "Vantrel [Blocked] " + std::string(key)};
}

} // namespace

std::expected<LogOutputValues, ConfigKeyError>
read_vantrel_log_output(const IniDocument& document, const LogOutputValues& base) {
  LogOutputValues values = base;
  // Without UserMode the notice lists of the base stay as they are.
  if (const IniKey mode = find_key(document, "Console", "UserMode"); mode.present()) {
    const auto bits = read_ini_integer(mode);
    if (!bits) {
      return std::unexpected(bits.error());
    }
    // Must come before the cast and the mask test: -1 would turn into all ones, and the
    // unknown-bits mask leaves out bit 63, so it does not catch the sign by itself.
    if (*bits < 0) {
      return std::unexpected(mode.error(Kind::OutOfRange));
    }
    const auto mask = static_cast<std::uint64_t>(*bits);
    if ((mask & kUnknownUserModeBits) != 0) {
      return std::unexpected(mode.error(Kind::UnknownUserModeBits));
    }
    // A present mask replaces the base lists and does not add to them, so a mask of 0 leaves all
    // three empty. A mask of 9 yields no notices and the discarded state bits 0 and 3.
    values.admin_actions.clear();
    values.discarded_tokens.clear();
    values.discarded_state_bits.clear();
    // The earlier server's notice bits are this server's, in the same order.
    for (const protocol::UserModeEntry& category : protocol::user_mode_table()) {
      if ((mask & category.bit) == 0) {
        continue;
      }
      if (is_admin_notice_mode(category.name)) {
        values.admin_actions.emplace(category.name);
      } else {
        values.discarded_tokens.emplace_back(category.name);
      }
    }
    for (const std::uint32_t state_bit : kStateBits) {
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
    // Only choice 1 takes the custom text. With 0, 2 or no CustomMessage the shared message stays
    // empty, and a "$" in the unused text is not refused.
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
  // Gaps in the numbering are allowed, since absent and empty entries are skipped. Rules keep the
  // numeric order, and equal patterns are not merged.
  for (int i = 0; i < 32; ++i) {
    const std::string key = "CustomClient" + std::to_string(i);
    const IniKey client = find_key(document, "Blocked", key);
    if (!client.present() || client.entry->value.empty()) {
      continue;
    }
    // The limit counts characters, not bytes, so 32 three-byte characters pass although they take
    // 96 bytes.
    if (utf8_char_count(client.entry->value) > 32) {
      return std::unexpected(config_key_error("Blocked", key, client.line(), Kind::TooLong));
    }
    values.rules.push_back(prefix_rule(client.entry->value, message, key));
  }
  return values;
}

} // namespace kestrum
