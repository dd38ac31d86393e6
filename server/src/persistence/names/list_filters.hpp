#pragma once

// Name keys, as the channel registry and the stored channel lists compare names:
// which names can have a key, and the key of a name. Pure; runs on the caller's thread.

#include <set>
#include <string>
#include <string_view>

namespace kestrum {

// A set of name keys in byte order; lookups may use string views.
using NameKeySet = std::set<std::string, std::less<>>;

// Whether `name` can have a key: 1 to 32 bytes, none of them NUL, LF or CR.
[[nodiscard]] bool is_keyable_name(std::string_view name) noexcept;
// The key of a name: ASCII letters lower-cased, every other byte unchanged.
[[nodiscard]] std::string name_key(std::string_view name);

} // namespace kestrum
