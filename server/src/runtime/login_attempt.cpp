/*
 * Builds the record of a login attempt from texts that are already decoded, and decodes the
 * client's software text. The builder checks the texts before it draws an id, so a refused attempt
 * uses no randomness.
 */
#include "runtime/login_attempt.hpp"

#include <algorithm>
#include <utility>

#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

bool has_login_control_character(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A decoded code point moves `pos` on by itself; a failed decode leaves it in place, so the
    // branch below must step one byte or the loop would never end.
    const std::optional<char32_t> code_point = encoding::next_code_point(text, pos);
    if (!code_point) {
      // Not UTF-8 past here: judge the byte itself.
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (encoding::is_ascii_control(byte)) {
        return true;
      }
      ++pos;
      continue;
    }
    if (encoding::is_control_code_point(*code_point)) {
      return true;
    }
  }
  return false;
}

std::optional<LoginAttemptRecord> build_login_attempt(const boost::asio::ip::tcp::endpoint& peer,
                                                      std::string client_text,
                                                      std::string settings_text) {
  if (settings_text.empty() || has_login_control_character(settings_text) ||
      has_login_control_character(client_text)) {
    return std::nullopt;
  }
  const std::optional<std::string> id = random_uuid_v4();
  // The copy below fills a 16-byte array without a bounds check, so any other length has to be
  // refused here.
  if (!id || id->size() != 16) {
    return std::nullopt;
  }
  LoginAttemptRecord record;
  std::transform(id->begin(), id->end(), record.attempt_id.begin(),
                 [](char byte) { return static_cast<std::uint8_t>(byte); });
  record.at = std::chrono::system_clock::now();
  record.peer = peer;
  record.client_text = std::move(client_text);
  record.settings_text = std::move(settings_text);
  return record;
}

std::optional<std::string> login_client_text(bool utf8, std::string_view bytes) {
  std::optional<std::string> text = protocol::decode_session_text(utf8, bytes);
  if (!text) {
    text = protocol::decode_session_text(!utf8, bytes);
  }
  if (!text) {
    return std::nullopt;
  }
  // Trimming comes first, so leading blanks do not use up the limit: three spaces and 40 letters
  // give the first 32 letters. A blank that the cut leaves at the end stays.
  return std::string(utf8_prefix(trim_white_space(*text), 32));
}

} // namespace kestrum
