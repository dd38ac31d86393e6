#pragma once

// The find form of an extension 9274 payload: "find", one space and a content root of 64
// hexadecimal digits (either case), nothing before or after. It asks for the holders of
// that root. Every other 9274 form (the attach list among them) is the extension
// handler's. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::protocol {

using HashFindRoot = std::array<std::uint8_t, 32>;

// The extension message that carries a find request (and its other forms).
inline constexpr std::uint16_t kHashFindRequestType = 9274;

// The root of a find request, or none when `payload` is not one.
[[nodiscard]] std::optional<HashFindRoot> parse_hash_find_request(std::string_view payload) noexcept;

// "end <root as 64 lower-case hex digits> <count>": the 9275 line that closes a find.
[[nodiscard]] std::string format_hash_find_end_line(const HashFindRoot& root, std::uint64_t count);

} // namespace kestrum::protocol
