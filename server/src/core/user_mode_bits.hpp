#pragma once

// The user-mode bits the server tests or sets by name. A session keeps its user mode as a
// 64-bit mask in which a set bit switches that kind of notice off (or, for MSG, refuses
// private messages). The names and the whole table are the protocol's
// (protocol/user_mode.hpp); these are the same bits, for code that needs one of them.

#include <cstdint>

namespace kestrum {

// The categories of operator notices: an operator whose mask holds the bit is not sent
// notices of that category.
inline constexpr std::uint64_t kNoticeCategoryMban = 0x10;
inline constexpr std::uint64_t kNoticeCategorySban = 0x40;
inline constexpr std::uint64_t kNoticeCategoryChange = 0x100;
inline constexpr std::uint64_t kNoticeCategoryKill = 0x200;
inline constexpr std::uint64_t kNoticeCategoryLevel = 0x400;
inline constexpr std::uint64_t kNoticeCategoryServer = 0x800;
inline constexpr std::uint64_t kNoticeCategoryMuzzle = 0x1000;
inline constexpr std::uint64_t kNoticeCategoryPort = 0x2000;
inline constexpr std::uint64_t kNoticeCategoryWallop = 0x4000;
inline constexpr std::uint64_t kNoticeCategoryCloak = 0x8000;
inline constexpr std::uint64_t kNoticeCategoryFlood = 0x10000;
inline constexpr std::uint64_t kNoticeCategoryChannel = 0x100000;
inline constexpr std::uint64_t kNoticeCategoryRegister = 0x200000;
inline constexpr std::uint64_t kNoticeCategoryVar = 0x400000;
inline constexpr std::uint64_t kNoticeCategoryPing = 0x2000000;
inline constexpr std::uint64_t kNoticeCategoryLeech = 0x4000000;
inline constexpr std::uint64_t kNoticeCategoryFriend = 0x10000000;
inline constexpr std::uint64_t kNoticeCategoryServerFriend = 0x20000000;

// The bits of what a user is told about itself and of what it refuses.
inline constexpr std::uint64_t kModeErrorBit = 0x2;
inline constexpr std::uint64_t kModeAnnounceBit = 0x4;
inline constexpr std::uint64_t kModeMsgBit = 0x20000; // refuses private messages
inline constexpr std::uint64_t kModeWhoisBit = 0x40000;
inline constexpr std::uint64_t kModeBrowseBit = 0x800000;
inline constexpr std::uint64_t kUserModeMotdBit = 0x1000000; // no message of the day
inline constexpr std::uint64_t kModeSameNickBit = 0x8000000;

} // namespace kestrum
