// CP932 (WHATWG Shift_JIS) decoder and encoder. Byte grammar: see cp932.hpp.
//
// A two-byte sequence is addressed by its pointer, (lead - lead offset) * 188 +
// (trail - trail offset), where the lead offset is 0x81 for leads below 0xA0 and 0xC1
// above, and the trail offset is 0x40 for trails below 0x7F and 0x41 above. The
// decoder looks pointers up in the generated jis0208 index; the encoder uses a dense
// reverse table over the Basic Multilingual Plane built from that index at compile
// time.

#include "encoding/cp932.hpp"

#include <array>
#include <cstddef>
#include <iterator>

#include "encoding/utf8.hpp"

namespace kestrum::encoding {
namespace {

constexpr std::uint16_t kJis0208[] = {
#include "encoding/cp932_table.inc"
};
constexpr std::size_t kPointerCount = 60 * 188; // leads 81..9F and E0..FC
static_assert(std::size(kJis0208) == kPointerCount);

// The user-defined area: leads F0..F9, decoded to the private-use code points
// U+E000..U+E757 by arithmetic rather than through the index.
constexpr std::size_t kEudcFirstPointer = 8836;
constexpr std::size_t kEudcLastPointer = 10715;
constexpr char32_t kEudcFirstCodePoint = 0xE000;
static_assert(0xE757 - kEudcFirstCodePoint == kEudcLastPointer - kEudcFirstPointer);

// The NEC-selected IBM extension rows (leads ED and EE) repeat characters that also
// sit in the IBM rows (FA..FC); the encoder never writes them.
constexpr std::size_t kNecSelectedFirstPointer = 8272;
constexpr std::size_t kNecSelectedLastPointer = 8835;

constexpr std::uint16_t kNoPointer = 0xFFFF;
static_assert(kPointerCount < kNoPointer);

// Code point -> first pointer of the index outside the NEC-selected rows.
constexpr auto kShiftJisPointer = [] {
  std::array<std::uint16_t, 0x10000> table{};
  table.fill(kNoPointer);
  for (std::size_t pointer = 0; pointer < kPointerCount; ++pointer) {
    if (pointer >= kNecSelectedFirstPointer && pointer <= kNecSelectedLastPointer) {
      continue;
    }
    const std::uint16_t code_point = kJis0208[pointer];
    if (code_point != 0 && table[code_point] == kNoPointer) {
      table[code_point] = static_cast<std::uint16_t>(pointer);
    }
  }
  return table;
}();

constexpr bool is_lead_byte(unsigned char byte) noexcept {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The code point of a lead/trail pair; 0 when the pair is malformed or unmapped
// (no pair maps to U+0000).
constexpr char32_t pair_code_point(unsigned char lead, unsigned char trail) noexcept {
  if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) {
    return 0;
  }
  const std::size_t lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
  const std::size_t trail_offset = trail < 0x7F ? 0x40 : 0x41;
  const std::size_t pointer = (lead - lead_offset) * 188 + (trail - trail_offset);
  if (pointer >= kEudcFirstPointer && pointer <= kEudcLastPointer) {
    return kEudcFirstCodePoint + static_cast<char32_t>(pointer - kEudcFirstPointer);
  }
  return kJis0208[pointer];
}

void append_replacement(std::string& out) {
  out.append("\xEF\xBF\xBD");
}

// Runs the decoder over `bytes` into `out`. Fatal mode stops at the first error and
// returns false; replacement mode writes U+FFFD per error and always returns true.
template <bool Fatal>
bool decode_into(std::string_view bytes, std::string& out) {
  // ASCII stays one byte; a pair becomes at most three UTF-8 bytes, a single kana
  // byte three. Reserve for the common mostly-ASCII case and let the rest grow.
  out.reserve(bytes.size());
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const std::size_t run = ascii_run_length(bytes, pos); run != 0) {
      out.append(bytes.substr(pos, run));
      pos += run;
      continue;
    }
    const unsigned char byte = byte_at(pos);
    if (byte == 0x80) {
      append_utf8(out, 0x80);
      ++pos;
      continue;
    }
    if (byte >= 0xA1 && byte <= 0xDF) {
      append_utf8(out, 0xFF61 - 0xA1 + char32_t{byte});
      ++pos;
      continue;
    }
    std::size_t consumed = 1;
    if (is_lead_byte(byte) && pos + 1 < bytes.size()) {
      const unsigned char trail = byte_at(pos + 1);
      if (const char32_t code_point = pair_code_point(byte, trail); code_point != 0) {
        append_utf8(out, code_point);
        pos += 2;
        continue;
      }
      // A failed ASCII trail is read again on its own; any other trail goes with
      // the error.
      consumed = trail < 0x80 ? 1 : 2;
    }
    if constexpr (Fatal) {
      return false;
    } else {
      append_replacement(out);
      pos += consumed;
    }
  }
  return true;
}

// Writes the CP932 form of `code_point` to `out`; returns its length (1 or 2), or 0
// when CP932 cannot hold it.
std::size_t encode_scalar(char32_t code_point, unsigned char* out) noexcept {
  if (code_point <= 0x80) {
    out[0] = static_cast<unsigned char>(code_point);
    return 1;
  }
  if (code_point == 0x00A5) {
    out[0] = 0x5C;
    return 1;
  }
  if (code_point == 0x203E) {
    out[0] = 0x7E;
    return 1;
  }
  if (code_point >= 0xFF61 && code_point <= 0xFF9F) {
    out[0] = static_cast<unsigned char>(code_point - 0xFF61 + 0xA1);
    return 1;
  }
  if (code_point == 0x2212) {
    code_point = 0xFF0D;
  }
  // The user-defined area is decoded but, as the standard's encoder does, never
  // written: private-use characters are unrepresentable on the way out.
  std::size_t pointer = kNoPointer;
  if (code_point < kShiftJisPointer.size()) {
    pointer = kShiftJisPointer[code_point];
  }
  if (pointer == kNoPointer) {
    return 0;
  }
  const std::size_t lead = pointer / 188;
  const std::size_t trail = pointer % 188;
  out[0] = static_cast<unsigned char>(lead + (lead < 0x1F ? 0x81 : 0xC1));
  out[1] = static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x41));
  return 2;
}

struct EncodePass {
  std::size_t consumed; // input bytes encoded
  std::size_t written;  // output bytes written
  std::size_t stopped;  // byte length of the character that stopped the pass; 0 = done
};

// Encodes `text` into `out` until the end or the first character (or ill-formed
// sequence) with no CP932 form. Never writes more bytes than it consumes, so room for
// text.size() bytes always suffices.
EncodePass encode_pass(std::string_view text, char* out) noexcept {
  std::size_t pos = 0;
  std::size_t written = 0;
  while (pos < text.size()) {
    if (const std::size_t run = ascii_run_length(text, pos); run != 0) {
      text.copy(out + written, run, pos);
      pos += run;
      written += run;
      continue;
    }
    const Utf8Step step = read_utf8_step(text, pos);
    unsigned char bytes[2];
    const std::size_t length = step.valid ? encode_scalar(step.code_point, bytes) : 0;
    if (length == 0) {
      return {pos, written, step.length};
    }
    out[written] = static_cast<char>(bytes[0]);
    if (length == 2) {
      out[written + 1] = static_cast<char>(bytes[1]);
    }
    pos += step.length;
    written += length;
  }
  return {pos, written, 0};
}

} // namespace

std::string_view error_text(Cp932Error error) noexcept {
  switch (error) {
  case Cp932Error::InvalidCp932:
    return "input is not valid CP932";
  case Cp932Error::UnrepresentableCp932:
    return "text contains a character that CP932 cannot represent";
  case Cp932Error::InputTooLarge:
    return "input is too large to encode";
  }
  return "unknown CP932 error";
}

std::string_view error_debug(Cp932Error error) noexcept {
  switch (error) {
  case Cp932Error::InvalidCp932:
    return "InvalidCp932";
  case Cp932Error::UnrepresentableCp932:
    return "UnrepresentableCp932";
  case Cp932Error::InputTooLarge:
    return "InputTooLarge";
  }
  return "Unknown";
}

std::expected<std::string, Cp932Error> decode_cp932(std::string_view bytes) {
  std::string out;
  if (!decode_into<true>(bytes, out)) {
    return std::unexpected(Cp932Error::InvalidCp932);
  }
  return out;
}

std::string decode_cp932_lossy(std::string_view bytes) {
  std::string out;
  decode_into<false>(bytes, out);
  return out;
}

std::expected<std::string, Cp932Error> encode_cp932(std::string_view text) {
  // The encoder's worst case is the input length + 1; refuse what cannot be held.
  std::string out;
  if (text.size() >= out.max_size()) {
    return std::unexpected(Cp932Error::InputTooLarge);
  }
  bool representable = true;
  out.resize_and_overwrite(text.size() + 1, [&](char* buffer, std::size_t) {
    const EncodePass pass = encode_pass(text, buffer);
    representable = pass.stopped == 0;
    return representable ? pass.written : 0;
  });
  if (!representable) {
    return std::unexpected(Cp932Error::UnrepresentableCp932);
  }
  return out;
}

std::string encode_cp932_lossy(std::string_view text) {
  std::string out;
  // One allocation at the bound for the whole input. Every pass writes at most as
  // many bytes as it consumes and each "?" replaces at least one input byte, so the
  // free room before each pass is always at least the remaining input + 1, the
  // encoder's bound for that pass.
  out.resize_and_overwrite(text.size() + 1, [&](char* buffer, std::size_t) {
    std::size_t pos = 0;
    std::size_t written = 0;
    for (;;) {
      const EncodePass pass = encode_pass(text.substr(pos), buffer + written);
      pos += pass.consumed;
      written += pass.written;
      if (pass.stopped == 0) {
        return written;
      }
      buffer[written++] = '?';
      pos += pass.stopped;
    }
  });
  return out;
}

bool cp932_can_encode(char32_t code_point) noexcept {
  return cp932_encoded_length(code_point) != 0;
}

std::size_t cp932_encoded_length(char32_t code_point) noexcept {
  unsigned char bytes[2];
  return encode_scalar(code_point, bytes);
}

} // namespace kestrum::encoding
