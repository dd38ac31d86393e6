/*
 * Edits and lists a mask of notice categories in which a set bit means off. One constant table
 * drives everything: apply_user_mode looks up names in it, user_mode_names walks it, and
 * user_mode_entry_for_bit reaches its rows through an index built at compile time. No function
 * keeps state; the caller passes the mask in and takes the new one back.
 */
#include "protocol/users/user_mode.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "encoding/ascii_case.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

namespace {

// Row order shows in the listings, so moving a row changes the reply text. It differs from bit
// order: BROWSE (bit 23) stands before CHANNEL (bit 20).
constexpr std::array<UserModeEntry, 27> kTable{{
    {"ERROR", kUserModeError, false},
    {"ANNOUNCE", kUserModeAnnounce, false},
    {"MBAN", kUserModeMban, true},
    {"MBANCONN", kUserModeMbanConn, true},
    {"SBAN", kUserModeSban, true},
    {"SBANCONN", kUserModeSbanConn, true},
    {"CHANGE", kUserModeChange, true},
    {"KILL", kUserModeKill, true},
    {"LEVEL", kUserModeLevel, true},
    {"SERVER", kUserModeServer, true},
    {"MUZZLE", kUserModeMuzzle, true},
    {"PORT", kUserModePort, true},
    {"WALLOP", kUserModeWallop, true},
    {"CLOAK", kUserModeCloak, true},
    {"FLOOD", kUserModeFlood, true},
    {"MSG", kUserModeMsg, true},
    {"WHOIS", kUserModeWhois, true},
    {"BROWSE", kUserModeBrowse, true},
    {"MOTD", kUserModeMotd, true},
    {"MFRIEND", kUserModeMfriend, true},
    {"SFRIEND", kUserModeSfriend, true},
    {"CHANNEL", kUserModeChannel, true},
    {"REGISTER", kUserModeRegister, true},
    {"VAR", kUserModeVar, true},
    {"PING", kUserModePing, true},
    {"LEECH", kUserModeLeech, true},
    {"SAMENIC", kUserModeSamenic, true},
}};

constexpr std::uint64_t table_union() {
  std::uint64_t all = 0;
  for (const auto& entry : kTable) {
    all |= entry.bit;
  }
  return all;
}
// A category added to the table or to the constant alone stops the build here; otherwise "all" and
// "none" would miss its bit.
static_assert(table_union() == ALL_USER_MODE_BITS, "the table and ALL_USER_MODE_BITS disagree");

// Row index by bit number (1 to 29); -1 where a bit number has no row (3 and 19).
constexpr std::array<int, 30> kRowByBitNumber = [] {
  std::array<int, 30> rows{};
  rows.fill(-1);
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // BROWSE is 0x800000, so countr_zero gives 23 and rows[23] becomes 17, its row. A bit above 29
    // would index past the array, which a constant expression rejects, so the array must grow with
    // it.
    rows[static_cast<std::size_t>(std::countr_zero(kTable[i].bit))] = static_cast<int>(i);
  }
  return rows;
}();

// Null covers both an unknown name and a privileged one the caller may not use, so the two look
// alike to the caller.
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
    // The tests below read word[0], which needs at least one byte.
    if (word.empty()) {
      continue;
    }
    // The sense is inverted: "all" clears bits and "none" sets them. Only category bits change,
    // and later words win: on mask 0x6 a privileged "all -kill" gives 0x200, while "-kill all"
    // gives 0.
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
    // With mask 0 an unprivileged caller gets "ERROR ANNOUNCE", the two rows open to everyone.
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
  // Bit 0x8 has number 3, inside the index but marked -1; bit 0x40000000 has number 30, past its
  // end. The size test must come first.
  if (number >= kRowByBitNumber.size() || kRowByBitNumber[number] < 0) {
    return std::nullopt;
  }
  return kTable[static_cast<std::size_t>(kRowByBitNumber[number])];
}

} // namespace kestrum::protocol
