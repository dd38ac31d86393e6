#include "protocol/user_mode.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "encoding/ascii_case.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

namespace {

constexpr std::array<UserModeEntry, 27> kTable{{
    {"ERROR", 0x2, false},
    {"ANNOUNCE", 0x4, false},
    {"MBAN", 0x10, true},
    {"MBANCONN", 0x20, true},
    {"SBAN", 0x40, true},
    {"SBANCONN", 0x80, true},
    {"CHANGE", 0x100, true},
    {"KILL", 0x200, true},
    {"LEVEL", 0x400, true},
    {"SERVER", 0x800, true},
    {"MUZZLE", 0x1000, true},
    {"PORT", 0x2000, true},
    {"WALLOP", 0x4000, true},
    {"CLOAK", 0x8000, true},
    {"FLOOD", 0x10000, true},
    {"MSG", 0x20000, true},
    {"WHOIS", 0x40000, true},
    {"BROWSE", 0x800000, true},
    {"MOTD", 0x1000000, true},
    {"MFRIEND", 0x10000000, true},
    {"SFRIEND", 0x20000000, true},
    {"CHANNEL", 0x100000, true},
    {"REGISTER", 0x200000, true},
    {"VAR", 0x400000, true},
    {"PING", 0x2000000, true},
    {"LEECH", 0x4000000, true},
    {"SAMENIC", 0x8000000, true},
}};

constexpr std::uint64_t table_union() {
  std::uint64_t all = 0;
  for (const auto& entry : kTable) {
    all |= entry.bit;
  }
  return all;
}
static_assert(table_union() == ALL_USER_MODE_BITS, "the table and ALL_USER_MODE_BITS disagree");

// Row index by bit number (1 to 29); -1 where a bit number has no row (3 and 19).
constexpr std::array<int, 30> kRowByBitNumber = [] {
  std::array<int, 30> rows{};
  rows.fill(-1);
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    rows[static_cast<std::size_t>(std::countr_zero(kTable[i].bit))] = static_cast<int>(i);
  }
  return rows;
}();

const UserModeEntry* find_category(std::string_view name, bool privileged) noexcept {
  for (const auto& entry : kTable) {
    if ((privileged || !entry.privileged) && encoding::ascii_iequals(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace

std::span<const UserModeEntry> user_mode_table() noexcept {
  return kTable;
}

std::uint64_t apply_user_mode(std::uint64_t mask, std::string_view command, bool privileged) {
  const TokenList tokens = tokenize_payload(command);
  for (const TokenRange& range : tokens) {
    const std::string_view word = range.in(command);
    if (word.empty()) {
      continue;
    }
    if (encoding::ascii_iequals(word, "all")) {
      mask &= ~ALL_USER_MODE_BITS;
    } else if (encoding::ascii_iequals(word, "none")) {
      mask |= ALL_USER_MODE_BITS;
    } else if (word[0] == '-' || word[0] == '+') {
      if (const UserModeEntry* entry = find_category(word.substr(1), privileged)) {
        if (word[0] == '-') {
          mask |= entry->bit;
        } else {
          mask &= ~entry->bit;
        }
      }
    }
  }
  return mask;
}

std::string user_mode_names(std::uint64_t mask, bool privileged) {
  std::string names;
  for (const auto& entry : kTable) {
    if ((mask & entry.bit) == 0 && (privileged || !entry.privileged)) {
      if (!names.empty()) {
        names += ' ';
      }
      names += entry.name;
    }
  }
  return names;
}

std::optional<UserModeEntry> user_mode_entry_for_bit(std::uint64_t bit) noexcept {
  if (!std::has_single_bit(bit)) {
    return std::nullopt;
  }
  const auto number = static_cast<std::size_t>(std::countr_zero(bit));
  if (number >= kRowByBitNumber.size() || kRowByBitNumber[number] < 0) {
    return std::nullopt;
  }
  return kTable[static_cast<std::size_t>(kRowByBitNumber[number])];
}

} // namespace kestrum::protocol
