/*
 * Converts between bytes and Base64 text through one encoder and one decoder, both working without
 * padding and taking the alphabet as a parameter. The public functions choose the alphabet and
 * deal with "=" around them: the padded form adds it after encoding, and checks and cuts it before
 * decoding. The decoder's lookup tables are computed at compile time from the same alphabet
 * strings that the encoder reads, so the two directions cannot disagree. Nothing is shared but
 * these constants.
 */
#include "encoding/base64.hpp"

#include <array>
#include <cstdint>

namespace kestrum::encoding {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each byte, or -1 for a byte outside the alphabet.
constexpr std::array<std::int8_t, 256> values_of(std::string_view alphabet) {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index within 0 to 255 where char is signed; the lookup in decode_unpadded
    // does the same.
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}
constexpr std::array<std::int8_t, 256> kValues = values_of(kAlphabet);
constexpr std::array<std::int8_t, 256> kUrlValues = values_of(kUrlAlphabet);

// The characters of `bytes` in `alphabet`, without padding.
std::string encode_unpadded(std::string_view bytes, std::string_view alphabet) {
  std::string text;
  // An upper bound that counts the padding too: 4 bytes reserve 8 characters, of which 6 are
  // written here, leaving room for the "==" of encode_base64.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as a sum because `bytes.size() - 3` would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    // Three bytes become four 6-bit indexes, highest first: "Man" is 0x4D616E, which splits into
    // 19, 22, 5 and 46 and gives "TWFu".
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    text.push_back(alphabet[(group >> 6) & 0x3F]);
    text.push_back(alphabet[group & 0x3F]);
  }
  // One byte left over gives two characters and two give three; the bits that no byte fills stay
  // zero. "M" gives the indexes 19 and 16, so "TQ".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) {
      group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    }
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    if (rest == 2) {
      text.push_back(alphabet[(group >> 6) & 0x3F]);
    }
  }
  return text;
}

// The bytes of unpadded `body` in the alphabet of `values`; none for a character
// outside it, a length that no byte string has (4n + 1), or non-zero fill bits.
std::optional<std::string> decode_unpadded(std::string_view body,
                                           const std::array<std::int8_t, 256>& values) {
  if (body.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : body) {
    const int value = values[static_cast<unsigned char>(c)]; // "=" is outside both alphabets
    if (value < 0) {
      return std::nullopt;
    }
    // Older bits are not cleared: they move out at the top, and the masks below read only the
    // current ones. For "TQ" the value reaches 19 * 64 + 16 = 1232 with 12 bits held; 1232 >> 4 is
    // 77, "M", and the 4 bits left are zero. "TR" would leave a 1 and be refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    // At most 6 bits are held before a character and 12 after it, so one byte per character is
    // enough and no loop is needed.
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // What is left over must be the zero fill of the last character.
  if ((bits & ((1U << held) - 1)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text = encode_unpadded(bytes, kAlphabet);
  // An unpadded length is never 4n + 1, so this adds two characters at most.
  while (text.size() % 4 != 0) {
    text.push_back('=');
  }
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // A non-empty text has at least four characters here, so the index is in range. No more than
    // two "=" are cut: "T===" leaves "T=", which the decoder refuses.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  return decode_unpadded(text.substr(0, text.size() - padding), kValues);
}

std::string encode_base64_unpadded(std::string_view bytes) {
  return encode_unpadded(bytes, kAlphabet);
}

std::optional<std::string> decode_base64_unpadded(std::string_view text) {
  return decode_unpadded(text, kValues);
}

std::string encode_base64url(std::string_view bytes) { return encode_unpadded(bytes, kUrlAlphabet); }

std::optional<std::string> decode_base64url(std::string_view text) {
  return decode_unpadded(text, kUrlValues);
}

std::optional<std::string> decode_url_safe_base64(std::string_view text) {
  while (text.ends_with('=')) {
    text.remove_suffix(1);
  }
  return decode_base64url(text);
}

} // namespace kestrum::encoding

