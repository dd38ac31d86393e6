/*
 * Cuts search text into normalized words and converts katakana and alphanumerics between their
 * half-width and full-width forms. extract_search_words walks the UTF-8 text, asks separator_class
 * about each code point and hands the pieces between separators to push_search_word, which drops
 * short, unusable and repeated ones. The two katakana conversions share one table and find a
 * letter's other form by its position there. Invalid UTF-8 never separates words, and the
 * conversions copy it unchanged.
 */
#include "shares/search/search_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "protocol/shares/share_text.hpp"

namespace kestrum {
namespace {

// The full-width forms of U+FF66..U+FF9D, in that order.
constexpr std::u32string_view kFullwidthKatakana =
    U"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワン";
// Position is the mapping, so one letter too many or too few would shift all that follow. The
// check catches a wrong length, not a wrong order.
static_assert(kFullwidthKatakana.size() == 56);
// For each of these letters the voiced form is the next code point (カ U+30AB, ガ U+30AC), and for
// the ハ row the semi-voiced form is the one after that. ウ is left out because its voiced form ヴ is
// not its neighbour; the conversions treat it separately.
constexpr std::u32string_view kVoiceableKatakana = U"カキクケコサシスセソタチツテトハヒフヘホ";
constexpr std::u32string_view kSemiVoiceableKatakana = U"ハヒフヘホ";
constexpr char32_t kHalfwidthFirstLetter = U'\uFF66';
constexpr char32_t kHalfwidthVoicedMark = U'\uFF9E';
constexpr char32_t kHalfwidthSemiVoicedMark = U'\uFF9F';

bool is_voiceable(char32_t c) noexcept { return kVoiceableKatakana.find(c) != std::u32string_view::npos; }
bool is_semi_voiceable(char32_t c) noexcept {
  return kSemiVoiceableKatakana.find(c) != std::u32string_view::npos;
}
// ア stands at index 11, so it gives U+FF66 + 11 = U+FF71.
std::optional<char32_t> halfwidth_of(char32_t full) noexcept {
  const auto at = kFullwidthKatakana.find(full);
  if (at == std::u32string_view::npos) {
    return std::nullopt;
  }
  return static_cast<char32_t>(kHalfwidthFirstLetter + at);
}

// The border class of `code_point` as a separator, 0 when it is none.
int separator_class(char32_t code_point) {
  const auto one_byte_class = [](unsigned byte) {
    // Digits and letters fall between the ranges. So do 0x00, 0x7B to 0x7D and 0x7F, which
    // therefore stay inside words.
    const bool separates = (byte >= 0x01 && byte <= 0x2F) || (byte >= 0x3A && byte <= 0x40) ||
                           (byte >= 0x5B && byte <= 0x60) || byte == 0x7E ||
                           (byte >= 0xA1 && byte <= 0xA5);
    return separates ? 1 : 0;
  };
  // ASCII and the half-width katakana block are their own one-byte forms; only the rest
  // needs the encoder.
  if (code_point < 0x80) {
    return one_byte_class(code_point);
  }
  if (code_point >= 0xFF61 && code_point <= 0xFF9F) {
    // U+FF61 becomes 0xA1 and U+FF65 becomes 0xA5, the last separator; the letters from U+FF66 on
    // land at 0xA6 or higher and do not separate.
    return one_byte_class(code_point - 0xFF61 + 0xA1);
  }
  std::string utf8;
  encoding::append_utf8(utf8, code_point);
  const auto bytes = encoding::encode_cp932(utf8);
  // A code point without a CP932 form is no separator and stays part of its word.
  if (!bytes || bytes->empty()) {
    return 0;
  }
  const auto first = static_cast<unsigned char>((*bytes)[0]);
  if (bytes->size() == 1) {
    return one_byte_class(first);
  }
  // The lead byte goes high, so the ideographic space U+3000 becomes 0x8140 and is class 2. The
  // long vowel mark ー becomes 0x815B, which the ranges skip, so a word containing it is not cut.
  const unsigned pair = first << 8 | static_cast<unsigned char>((*bytes)[1]);
  const auto within = [pair](unsigned low, unsigned high) { return pair >= low && pair <= high; };
  const bool two_byte = within(0x8140, 0x814A) || within(0x814C, 0x8151) ||
                        within(0x8158, 0x8159) || within(0x815C, 0x81FC) ||
                        within(0x839F, 0x83B6) || within(0x8440, 0x8460) || pair == 0x8740 ||
                        pair == 0x8782 || pair == 0x878A || pair == 0x879C;
  return two_byte ? 2 : 0;
}

void push_search_word(std::vector<std::string>& words, std::string_view piece, int border_class) {
  unsigned width = 0;
  for (std::size_t pos = 0; pos < piece.size();) {
    const auto step = encoding::read_utf8_step(piece, pos);
    // An invalid sequence counts as 2, enough on its own to pass the width test below.
    width += step.valid ? protocol::cp932_char_width(step.code_point) : 2;
    pos += step.length;
  }
  // A piece of width 1 is kept only next to a two-byte separator. Empty pieces always go, so
  // adjacent separators produce no words.
  if (width < 2 && !(width == 1 && border_class == 2)) {
    return;
  }
  auto word = protocol::normalize_share_keyword(protocol::fold_fullwidth_alphanumerics(piece));
  if (!word) {
    return;
  }
  // Compared after normalizing, so spellings that normalize alike give one word, at the place of
  // the first.
  if (std::ranges::find(words, *word) == words.end()) {
    words.push_back(std::move(*word));
  }
}

} // namespace

// Stops once it holds word_limit + 1 words, so a caller can tell a text over the limit from one
// that just meets it. In "ab,cd" the comma closes "ab", and "cd" is added after the loop because
// no separator follows it.
std::vector<std::string> extract_search_words(std::string_view text, std::size_t word_limit) {
  std::vector<std::string> words;
  std::size_t piece_start = 0;
  int class_before = 0;
  for (std::size_t pos = 0; pos < text.size() && words.size() <= word_limit;) {
    const auto step = encoding::read_utf8_step(text, pos);
    const int border = step.valid ? separator_class(step.code_point) : 0;
    if (border != 0) {
      // A piece takes the higher class of its two borders, so one two-byte separator on either
      // side is enough to keep a single narrow character.
      push_search_word(words, text.substr(piece_start, pos - piece_start),
                       std::max(class_before, border));
      class_before = border;
      piece_start = pos + step.length;
    }
    pos += step.length;
  }
  // After an early stop the rest from piece_start is unscanned text that may still contain
  // separators, so it must not be added as a word.
  if (words.size() <= word_limit) {
    push_search_word(words, text.substr(piece_start), class_before);
  }
  return words;
}

std::string widen_halfwidth_katakana(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = encoding::read_utf8_step(text, pos);
    // The upper bound is U+FF9E, the voiced mark itself, so a mark with no letter to join is
    // copied as it stands.
    if (!step.valid || step.code_point < kHalfwidthFirstLetter ||
        step.code_point >= kHalfwidthFirstLetter + kFullwidthKatakana.size()) {
      out.append(text.substr(pos, step.length));
      pos += step.length;
      continue;
    }
    pos += step.length;
    char32_t letter = kFullwidthKatakana[step.code_point - kHalfwidthFirstLetter];
    // Looks one code point ahead and consumes it only if it joins the letter: half-width カ and a
    // voiced mark become the single ガ, while any other follower is left for the next pass.
    if (pos < text.size()) {
      const auto mark = encoding::read_utf8_step(text, pos);
      if (mark.valid && mark.code_point == kHalfwidthSemiVoicedMark && is_semi_voiceable(letter)) {
        letter += 2;
        pos += mark.length;
      } else if (mark.valid && mark.code_point == kHalfwidthVoicedMark &&
                 (letter == U'ウ' || is_voiceable(letter))) {
        letter = letter == U'ウ' ? U'ヴ' : letter + 1;
        pos += mark.length;
      }
    }
    encoding::append_utf8(out, letter);
  }
  return out;
}

std::string narrow_fullwidth_katakana(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = encoding::read_utf8_step(text, pos);
    const std::string_view original = text.substr(pos, step.length);
    pos += step.length;
    const char32_t c = step.code_point;
    // Besides skipping text that cannot be katakana, this keeps c - 1 and c - 2 below from
    // wrapping around.
    if (!step.valid || c < U'\u3000') {
      out.append(original);
    } else if (c == U'ヴ') {
      encoding::append_utf8(out, *halfwidth_of(U'ウ'));
      encoding::append_utf8(out, kHalfwidthVoicedMark);
    } else if (is_voiceable(c - 1)) {
      // The lookup cannot come back empty, as every voiceable letter is also in the full-width
      // table. ガ minus 1 is カ, so one code point becomes two: the half-width letter and its mark.
      encoding::append_utf8(out, *halfwidth_of(c - 1));
      encoding::append_utf8(out, kHalfwidthVoicedMark);
    } else if (is_semi_voiceable(c - 2)) {
      encoding::append_utf8(out, *halfwidth_of(c - 2));
      encoding::append_utf8(out, kHalfwidthSemiVoicedMark);
    } else if (const auto half = halfwidth_of(c)) {
      encoding::append_utf8(out, *half);
    } else {
      out.append(original);
    }
  }
  return out;
}

std::string to_fullwidth_alnum(std::string_view text, bool upper) {
  constexpr char32_t kFullwidthOffset = 0xFEE0;
  std::string out;
  // A full-width letter or digit takes three bytes in UTF-8, so this covers a text made only of
  // them.
  out.reserve(text.size() * 3);
  // Goes byte by byte, which works on UTF-8 because the bytes of a multi-byte character are never
  // ASCII and are copied through. With upper set, 'a' becomes 'A' (0x41) and then U+FF21.
  for (char c : text) {
    c = upper ? encoding::ascii_upper(c) : encoding::ascii_lower(c);
    if (encoding::is_ascii_alnum(c)) {
      encoding::append_utf8(out, static_cast<char32_t>(c) + kFullwidthOffset);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace kestrum
