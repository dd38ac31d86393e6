// Fuzzes the CP932 and UTF-8 text codecs and the session text functions with arbitrary
// bytes, read both as CP932 and as UTF-8 text. Checks:
//   - lossy decodes never fail and always give valid UTF-8;
//   - strict CP932 decode succeeds exactly when the lossy decode needs no U+FFFD, and
//     then agrees with it;
//   - text that strict decode accepted encodes strictly and decodes back unchanged,
//     unless it holds a character of the one-way user-defined area;
//   - lossy encode never fails and never writes more bytes than it reads;
//   - strict encode of valid UTF-8 either agrees with lossy encode or reports
//     UnrepresentableCp932.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/frames/session_text.hpp"

namespace {

using kestrum::fuzz::check;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool has_user_defined(std::string_view text) {
  std::size_t pos = 0;
  while (const auto code_point = kestrum::encoding::next_code_point(text, pos)) {
    if (*code_point >= 0xE000 && *code_point <= 0xE757) {
      return true;
    }
  }
  return false;
}

void check_lossy_encode(std::string_view text) {
  using namespace kestrum::encoding;
  const std::string lossy = encode_cp932_lossy(text);
  check(lossy.size() <= text.size());
  const auto strict = encode_cp932(text);
  if (strict) {
    check(*strict == lossy);
  } else {
    check(strict.error() == Cp932Error::UnrepresentableCp932);
    check(lossy.find('?') != std::string::npos);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::encoding;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The bytes as CP932.
  const std::string decoded = decode_cp932_lossy(bytes);
  check(is_valid_utf8(decoded));
  const auto strict = decode_cp932(bytes);
  // No pair maps to U+FFFD, so a replacement character marks an error.
  check(strict.has_value() == (decoded.find(kReplacement) == std::string::npos));
  if (strict) {
    check(*strict == decoded);
    // Everything decoded re-encodes, except the one-way user-defined area.
    const auto encoded = encode_cp932(*strict);
    if (has_user_defined(*strict)) {
      check(!encoded.has_value());
    } else {
      check(encoded.has_value());
      const auto again = decode_cp932(*encoded);
      check(again.has_value() && *again == *strict);
    }
  } else {
    check(strict.error() == Cp932Error::InvalidCp932);
  }
  check_lossy_encode(decoded);

  // The bytes as UTF-8 text, valid or not.
  const std::string text = decode_utf8_lossy(bytes);
  check(is_valid_utf8(text));
  check((text == bytes) == is_valid_utf8(bytes));
  check_lossy_encode(text);
  check(encode_cp932_lossy(bytes).size() <= bytes.size());

  // The session layer agrees with the codecs on both sides.
  for (const bool utf8 : {true, false}) {
    const auto session = kestrum::protocol::decode_session_text(utf8, bytes);
    const std::string session_lossy = kestrum::protocol::decode_session_text_lossy(utf8, bytes);
    check(session_lossy == (utf8 ? text : decoded));
    check(session.has_value() == (utf8 ? is_valid_utf8(bytes) : strict.has_value()));
    if (session) {
      check(*session == session_lossy);
    }
    check(kestrum::protocol::encode_session_bytes(text, utf8).view() ==
          kestrum::protocol::encode_session_text(utf8, text));
  }
  return 0;
}
