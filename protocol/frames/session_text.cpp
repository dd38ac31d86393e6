// Session text conversion: payload text is UTF-8 when the session's flag is set and
// CP932 when it is clear. The UTF-8 side validates or copies; the CP932 side runs the
// codec in encoding/cp932.

#include "protocol/frames/session_text.hpp"

#include <utility>

#include "encoding/utf8.hpp"

namespace kestrum::protocol {

std::optional<std::string> decode_session_text(bool utf8, std::string_view bytes) {
  if (utf8) {
    if (!encoding::is_valid_utf8(bytes)) {
      return std::nullopt;
    }
    return std::string(bytes);
  }
  auto decoded = encoding::decode_cp932(bytes);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::string decode_session_text_lossy(bool utf8, std::string_view bytes) {
  return utf8 ? encoding::decode_utf8_lossy(bytes) : encoding::decode_cp932_lossy(bytes);
}

std::string_view decode_session_text_view(bool utf8, std::string_view bytes,
                                          std::string& storage) {
  const bool unchanged = utf8 ? encoding::is_valid_utf8(bytes) : encoding::is_ascii_text(bytes);
  if (unchanged) {
    return bytes;
  }
  storage = decode_session_text_lossy(utf8, bytes);
  return storage;
}

std::expected<std::string, Cp932Error> encode_session_text_strict(bool utf8,
                                                                  std::string_view text) {
  if (utf8) {
    return std::string(text);
  }
  return encoding::encode_cp932(text);
}

std::string encode_session_text(bool utf8, std::string_view text) {
  return utf8 ? std::string(text) : encoding::encode_cp932_lossy(text);
}

SharedBytes encode_session_bytes(std::string_view text, bool utf8) {
  return SharedBytes::freeze(encode_session_text(utf8, text));
}

std::expected<SharedBytes, Cp932Error> encode_session_bytes_strict(std::string_view text,
                                                                   bool utf8) {
  auto bytes = encode_session_text_strict(utf8, text);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  return SharedBytes::freeze(std::move(*bytes));
}

} // namespace kestrum::protocol
