// UTF-8 validation, lossy decoding and scalar-value reading and writing.
// Grammar: see utf8.hpp.

#include "encoding/utf8.hpp"

#include <cstdint>

#include "encoding/ascii_case.hpp"
#include "encoding/word_loads.hpp"

namespace kestrum::encoding {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether the `count` (below 8) bytes at `p` are all ASCII, in one or two loads that may
// overlap: the bytes of nicknames and short texts, which a byte loop would walk one by one.
bool short_tail_is_ascii(const char* p, std::size_t count) noexcept {
  if (count >= 4) {
    const std::uint32_t halves = load_le<std::uint32_t>(p) | load_le<std::uint32_t>(p + count - 4);
    return (halves & static_cast<std::uint32_t>(kHighBits)) == 0;
  }
  if (count == 0) {
    return true;
  }
  return ((static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[count / 2]) |
           static_cast<unsigned char>(p[count - 1])) &
          0x80) == 0;
}

// The length of the control character that starts at bytes[pos]: 1 for C0 and DEL, 2 for
// C2 80..C2 9F, 0 for anything else.
std::size_t control_length_at(std::string_view bytes, std::size_t pos) noexcept {
  if (is_ascii_control(static_cast<unsigned char>(bytes[pos]))) {
    return 1;
  }
  if (static_cast<unsigned char>(bytes[pos]) == 0xC2 && pos + 1 < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[pos + 1]);
    return next >= 0x80 && next <= 0x9F ? 2 : 0;
  }
  return 0;
}


} // namespace

std::size_t ascii_run_length(std::string_view bytes, std::size_t pos) noexcept {
  const std::size_t start = pos;
  const std::size_t size = bytes.size();
  const char* data = bytes.data();
  // Eight bytes at a time: a word with no high bit set is all ASCII.
  while (size - pos >= 8) {
    if ((load_le<std::uint64_t>(data + pos) & kHighBits) != 0) {
      break;
    }
    pos += 8;
  }
  // A tail shorter than a word is looked at whole: the last eight bytes when the run is
  // that long (those before `pos` are known ASCII), else the tail alone. Only a tail that
  // holds a high byte is walked to find it.
  if (const std::size_t left = size - pos; left < 8) {
    const bool ascii = size - start >= 8
                           ? (load_le<std::uint64_t>(data + size - 8) & kHighBits) == 0
                           : short_tail_is_ascii(data + pos, left);
    if (ascii) {
      return size - start;
    }
  }
  while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) {
    ++pos;
  }
  return pos - start;
}

bool has_control_character(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
    if (control_length_at(bytes, pos) != 0) {
      return true;
    }
  }
  return false;
}

bool is_printable_utf8(std::string_view bytes) noexcept {
  return is_valid_utf8(bytes) && !has_control_character(bytes);
}

std::string control_characters_as_spaces(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const std::size_t length = control_length_at(bytes, pos); length != 0) {
      out.push_back(' ');
      pos += length;
    } else {
      out.push_back(bytes[pos]);
      ++pos;
    }
  }
  return out;
}

namespace {

// Where the well-formed stretch that starts at `pos` ends: the end of `bytes`, or the
// first byte of a sequence that is not well formed.
std::size_t well_formed_end(std::string_view bytes, std::size_t pos) noexcept {
  while (pos < bytes.size()) {
    pos += ascii_run_length(bytes, pos);
    if (pos == bytes.size()) {
      break;
    }
    const Utf8Step step = read_utf8_step(bytes, pos);
    if (!step.valid) {
      break;
    }
    pos += step.length;
  }
  return pos;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  return well_formed_end(bytes, 0) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Each replaced byte can grow to the three bytes of U+FFFD; valid text stays the
  // same size, so reserve for that and let bad input grow the buffer.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t run_start = pos;
    // Copy well-formed stretches whole; only a bad sequence breaks the run.
    pos = well_formed_end(bytes, pos);
    out.append(bytes.substr(run_start, pos - run_start));
    if (pos < bytes.size()) {
      out.append("\xEF\xBF\xBD");
      pos += read_utf8_step(bytes, pos).length;
    }
  }
  return out;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) noexcept {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const Utf8Step step = read_utf8_step(text, pos);
  if (!step.valid) {
    return std::nullopt;
  }
  pos += step.length;
  return step.code_point;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = 0xFFFD;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (code_point < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                          static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

} // namespace kestrum::encoding
