#pragma once

// Wildcard patterns as the configured rules write them: '?' matches any one character,
// '*' any run of characters (the empty one included); every other character matches
// itself. Text and pattern are compared lower-cased (nick_key's folding), character by
// character (Unicode scalar values of UTF-8 text; invalid bytes stand for themselves).
// Pure and thread-safe.

#include <string_view>

namespace kestrum {

// Whether the whole `text` matches the whole `pattern`. Greedy with backtracking to the
// last '*'; once the text is consumed only '*' may remain in the pattern, so the empty
// text matches a pattern made only of '*'.
[[nodiscard]] bool matches_wildcard_pattern(std::string_view text, std::string_view pattern);

} // namespace kestrum
