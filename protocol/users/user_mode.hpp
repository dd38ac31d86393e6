#pragma once

// User modes: the named kinds of server notices that a user can switch on and off, held
// as a 64-bit mask per session. A set bit switches its category off; a clear bit
// leaves it on.
//
// Command text read by apply_user_mode (tokens as tokenize_payload cuts them, so quotes
// only group):
//
//   command = *( SP ) [ word *( SP word ) ]
//   word    = "all"               ; any ASCII case: every category on
//           / "none"              ; any ASCII case: every category off
//           / "-" name            ; that category off
//           / "+" name            ; that category on
//           / anything else       ; skipped
//   name    = a category name of the table, any ASCII case
//
// Listing written by user_mode_names: the names of the categories that are on, in
// table order, joined by single spaces (empty when none is on).
//
// Pure and thread-safe; the table is a compile-time constant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::protocol {

// One category of the table.
struct UserModeEntry {
  std::string_view name; // upper-case ASCII
  std::uint64_t bit = 0; // the mask value: a single bit
  bool privileged = false; // only users of level Moderator and up may change or see it

  friend bool operator==(const UserModeEntry&, const UserModeEntry&) = default;
};

// Each category's bit, named after the category. A set bit switches the category's
// notices off (MSG: refuses private messages; MOTD: no message of the day).
inline constexpr std::uint64_t kUserModeError = 0x2;
inline constexpr std::uint64_t kUserModeAnnounce = 0x4;
inline constexpr std::uint64_t kUserModeMban = 0x10;
inline constexpr std::uint64_t kUserModeMbanConn = 0x20;
inline constexpr std::uint64_t kUserModeSban = 0x40;
inline constexpr std::uint64_t kUserModeSbanConn = 0x80;
inline constexpr std::uint64_t kUserModeChange = 0x100;
inline constexpr std::uint64_t kUserModeKill = 0x200;
inline constexpr std::uint64_t kUserModeLevel = 0x400;
inline constexpr std::uint64_t kUserModeServer = 0x800;
inline constexpr std::uint64_t kUserModeMuzzle = 0x1000;
inline constexpr std::uint64_t kUserModePort = 0x2000;
inline constexpr std::uint64_t kUserModeWallop = 0x4000;
inline constexpr std::uint64_t kUserModeCloak = 0x8000;
inline constexpr std::uint64_t kUserModeFlood = 0x10000;
inline constexpr std::uint64_t kUserModeMsg = 0x20000;
inline constexpr std::uint64_t kUserModeWhois = 0x40000;
inline constexpr std::uint64_t kUserModeChannel = 0x100000;
inline constexpr std::uint64_t kUserModeRegister = 0x200000;
inline constexpr std::uint64_t kUserModeVar = 0x400000;
inline constexpr std::uint64_t kUserModeBrowse = 0x800000;
inline constexpr std::uint64_t kUserModeMotd = 0x1000000;
inline constexpr std::uint64_t kUserModePing = 0x2000000;
inline constexpr std::uint64_t kUserModeLeech = 0x4000000;
inline constexpr std::uint64_t kUserModeSamenic = 0x8000000;
inline constexpr std::uint64_t kUserModeMfriend = 0x10000000;
inline constexpr std::uint64_t kUserModeSfriend = 0x20000000;

// The union of every category bit. Bits 0, 3, 19 and 30 upwards belong to no category.
inline constexpr std::uint64_t ALL_USER_MODE_BITS = 0x3ff7fff6;

// The 27 categories in table order, which is the order of searches and listings (not
// the bit order).
[[nodiscard]] std::span<const UserModeEntry> user_mode_table() noexcept;

// The mask after applying the words of `command` left to right. `privileged` is true for
// a caller of level Moderator or higher; other callers cannot name privileged
// categories with "-" or "+" (such words are skipped), though "all" and "none" still
// touch every category bit. Never fails: unknown words are skipped. The caller stores
// the result only when it differs from `mask`.
[[nodiscard]] std::uint64_t apply_user_mode(std::uint64_t mask, std::string_view command,
                                            bool privileged);

// The names of the categories that are on in `mask` and that the caller may see, for
// the user-mode listing reply.
[[nodiscard]] std::string user_mode_names(std::uint64_t mask, bool privileged);

// The category of `bit` when it is exactly one bit of a category; none for zero, for
// several bits, and for bits that name no category.
[[nodiscard]] std::optional<UserModeEntry> user_mode_entry_for_bit(std::uint64_t bit) noexcept;

} // namespace kestrum::protocol
