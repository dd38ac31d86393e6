#pragma once

// Search words and their width variants.
//
// A search text (the text of a FILENAME CONTAINS or FILENAME EXCLUDES clause) becomes
// search words: pieces between separators, where a separator is recognised by the
// character's CP932 bytes (a character CP932 cannot hold never separates):
//   one byte, border class 1   01..2F, 3A..40, 5B..60, 7E, A1..A5
//   two bytes, border class 2  8140..814A, 814C..8151, 8158, 8159, 815C..81FC, 839F..83B6,
//                              8440..8460, 8740, 8782, 878A, 879C
// A piece's border class is the larger class of the separators around it (0 at the ends
// of the text). A piece is a word when its CP932 width is at least 2, or at least 1
// between two-byte separators (one half-width character alone is noise), and when every
// character passes the share keyword check (normalize_share_keyword) after the full-width
// Latin letters and digits are folded to ASCII. Words are ASCII lower case, distinct,
// in first-seen order.
//
// The width variants let one word find a name however its katakana and Latin letters
// were written; stored names are never changed. All functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// With a `word_limit`, extraction stops once more than that many words were found (the
// caller refuses such a text anyway), so an oversized text costs no more than the limit.
[[nodiscard]] std::vector<std::string>
extract_search_words(std::string_view text, std::size_t word_limit = static_cast<std::size_t>(-1));

// Half-width katakana letters (U+FF66..U+FF9D) to their full-width forms; a following
// voiced or semi-voiced mark joins a letter that takes it (ｶﾞ to ガ, ﾊﾟ to パ, ｳﾞ to ヴ)
// and is otherwise kept as it is.
[[nodiscard]] std::string widen_halfwidth_katakana(std::string_view text);
// Full-width katakana to half-width, voiced and semi-voiced letters as a letter plus
// the half-width mark (ガ to ｶﾞ). Everything else is kept.
[[nodiscard]] std::string narrow_fullwidth_katakana(std::string_view text);
// ASCII letters to the given case, then ASCII letters and digits to their full-width
// forms (U+FF10..U+FF5A).
[[nodiscard]] std::string to_fullwidth_alnum(std::string_view text, bool upper);

} // namespace kestrum
