/*
 * Both ends of the exchange meet in answer_link_challenge: the dialling side sends its result, and
 * check_link_challenge_reply computes the same text again to compare it with what arrived. Nothing
 * is kept between calls, so the caller carries the challenge text from one step to the next. The
 * password has to go through encode_link_password first, as neither function converts it.
 */
#include "links/connect/link_challenge.hpp"

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/openssl_owners.hpp"
#include "encoding/cp932.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

} // namespace

std::optional<std::string> parse_link_challenge(const LinkFrame& frame) {
  if (frame.message_type != wire(MessageType::LinkChallenge)) {
    return std::nullopt;
  }
  const std::string_view text = frame.payload.view();
  // Five characters are the length of 65535, so the sum below stays at or under 99999 and cannot
  // overflow. "0" passes here, "07" and "00" do not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> format_link_challenge(std::optional<std::uint16_t> number) {
  if (!number) {
    return std::nullopt;
  }
  return std::to_string(*number);
}

std::string encode_link_password(std::string_view password) {
  auto encoded = encoding::encode_cp932(password);
  if (encoded) {
    return std::move(*encoded);
  }
  return std::string(password);
}

std::string answer_link_challenge(std::string_view challenge, std::string_view password) {
  std::string input;
  input.reserve(challenge.size() + password.size());
  input.append(challenge);
  input.append(password);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  const bool hashed = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1 &&
                      EVP_DigestUpdate(context.get(), input.data(), input.size()) == 1 &&
                      EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  // Wiped before the result is looked at, so a failed digest leaves no password behind either.
  wipe_secret(input);
  if (!hashed) {
    return {};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3A becomes "3A", and the 16 bytes of an MD5 digest become 32
    // digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  OPENSSL_cleanse(digest.data(), digest.size());
  return out;
}

bool check_link_challenge_reply(std::string_view challenge, std::string_view encoded_password,
                                const LinkFrame& frame) {
  if (frame.message_type != wire(MessageType::LinkChallengeReply)) {
    return false;
  }
  std::string expected = answer_link_challenge(challenge, encoded_password);
  const std::string_view got = frame.payload.view();
  // An empty answer means the digest failed and must not match an empty payload. The sizes are
  // compared first because CRYPTO_memcmp reads expected.size() bytes from both sides.
  const bool equal = !expected.empty() && got.size() == expected.size() &&
                     CRYPTO_memcmp(got.data(), expected.data(), expected.size()) == 0;
  wipe_secret(expected);
  return equal;
}

} // namespace kestrum
