/*
 * Draws temporary passwords and renders the mail that carries them. Random bytes become characters
 * by rejection sampling, and the byte source is a parameter, so the same loop runs on OpenSSL or
 * on a source the caller supplies. The rendering functions join catalogue texts in the requested
 * language and keep no state.
 */
#include "mail/password_reset_mail.hpp"

#include <array>
#include <string_view>

#include <openssl/rand.h>

#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// Leaves out l, o, I, O, 0 and 1, which are easily mistaken for one another when read from a mail.
constexpr std::string_view kTemporaryPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The limit of 223 holds for 56 characters only, so a change of the alphabet's size has to change
// both numbers.
static_assert(kTemporaryPasswordAlphabet.size() == 56);
// The largest byte that maps without bias: 224 = 4 x 56 values, 0 to 223.
constexpr std::uint8_t kLargestUnbiasedByte = 223;

std::optional<std::uint8_t> openssl_random_byte() {
  unsigned char byte = 0;
  if (RAND_bytes(&byte, 1) != 1) {
    return std::nullopt;
  }
  return byte;
}

} // namespace

std::optional<std::string> generate_temporary_password() {
  return generate_temporary_password(openssl_random_byte);
}

std::optional<std::string>
generate_temporary_password(const std::function<std::optional<std::uint8_t>()>& next_byte) {
  std::string password;
  password.reserve(kTemporaryPasswordLength);
  while (password.size() < kTemporaryPasswordLength) {
    const std::optional<std::uint8_t> byte = next_byte();
    if (!byte) {
      return std::nullopt;
    }
    // Taking 224 to 255 as well would give the first 32 characters five byte values each and the
    // other 24 only four. A refused byte is drawn again, so a password may use more bytes than it
    // has characters.
    if (*byte > kLargestUnbiasedByte) {
      continue;
    }
    // Byte 57 gives 57 % 56 = 1, the letter b.
    password.push_back(kTemporaryPasswordAlphabet[*byte % kTemporaryPasswordAlphabet.size()]);
  }
  return password;
}

std::string render_password_reset_subject(ProtocolLanguage language) {
  return std::string(lookup_protocol_text(ProtocolTextKey::REISSUE_SUBJECT, language).text());
}

// The result holds the password in plain text, so its owner has to wipe it as well as the password
// itself.
std::string render_password_reset_body(std::string_view temporary_password,
                                       std::uint64_t valid_minutes, ProtocolLanguage language) {
  const std::string minutes = std::to_string(valid_minutes);
  std::string body(lookup_protocol_text(ProtocolTextKey::REISSUE_BODY_1, language).text());
  body += "\n\n";
  body += render_protocol_text(ProtocolTextKey::REISSUE_BODY_2, language,
                               {TextArg{"temporary", temporary_password}});
  body += '\n';
  body += render_protocol_text(ProtocolTextKey::REISSUE_BODY_3, language,
                               {TextArg{"minutes", minutes}});
  body += "\n\n";
  for (const ProtocolTextKey key : {ProtocolTextKey::REISSUE_BODY_4, ProtocolTextKey::REISSUE_BODY_5,
                                    ProtocolTextKey::REISSUE_BODY_6}) {
    body += lookup_protocol_text(key, language).text();
    body += '\n';
  }
  return body;
}

} // namespace kestrum
