/*
 * Computes and compares the keyed proofs of the guild handshake, and reads and writes the
 * capability lists that go into them. A proof is the HMAC-SHA-256, in hex, of one text line built
 * from the role and the handshake context, so two servers get the same value only from the same
 * key and the same fields. The capability functions share one parser, which skips unknown words.
 */
#include "protocol/guild/guild_proof.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kestrum::protocol {

namespace guild_proof_detail {
namespace {

// The parser recognises only the codes listed here; a new one also needs its entry in the two word
// tables below, whose size is fixed at five.
constexpr std::array<CapabilityCode, 5> kAllCodes = {CapabilityCode::Chat, CapabilityCode::Im,
                                                     CapabilityCode::Browse, CapabilityCode::Search,
                                                     CapabilityCode::Xfer};

// Calls `visit` with the code of every known word of `text`, in text order.
template <class Visit> void for_each_capability(std::string_view text, Visit&& visit) {
  if (text == "-") {
    return;
  }
  std::size_t start = 0;
  // `<=` lets the piece after a trailing comma be read too; it is empty and matches no word. In
  // "chat,foo,im" the pieces start at 0, 5 and 9, and only the first and last are visited.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    for (const CapabilityCode code : kAllCodes) {
      if (piece == capability_word(code)) {
        visit(code);
      }
    }
    if (comma == std::string_view::npos) {
      return;
    }
    start = comma + 1;
  }
}

// One deleter serves both handle types, the overload being picked by the pointer. In the function
// below the context is declared after the algorithm and so is freed before it.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA-256 of `data` under `key`; empty when the library fails.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) {
    return {};
  }
  const std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) {
    return {};
  }
  // A writable array because the OpenSSL constructor takes a plain `char*`; the length 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  std::array<unsigned char, 32> out{};
  std::size_t length = 0;
  // SHA-256 gives 32 bytes; any other length counts as a failure. The raw digest is wiped on this
  // path as well as after the hex conversion.
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  std::string hex = encoding::lower_hex(out);
  OPENSSL_cleanse(out.data(), out.size());
  return hex;
}

} // namespace
} // namespace guild_proof_detail

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return guild_proof_detail::hmac_sha256(key, data);
}

std::string_view capability_word(CapabilityCode code) noexcept {
  static constexpr std::array<std::string_view, 5> kWords = {"chat", "im", "browse", "search", "xfer"};
  // The enumerator's value is the index, so the order of the words must follow the enum. The
  // remainder keeps a stray value inside the array: 5 would give "chat".
  return kWords[static_cast<std::size_t>(code) % kWords.size()];
}

std::string_view capability_name(CapabilityCode code) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Chat", "Im", "Browse", "Search", "Xfer"};
  return kNames[static_cast<std::size_t>(code) % kNames.size()];
}

// Keeps the given order and any duplicates; {Chat, Im} gives "chat,im". The "-" for an empty list
// is what the parser above takes as no capabilities.
std::string format_capabilities(std::span<const CapabilityCode> codes) {
  if (codes.empty()) {
    return "-";
  }
  std::string text;
  for (const CapabilityCode code : codes) {
    if (!text.empty()) {
      text.push_back(',');
    }
    text.append(capability_word(code));
  }
  return text;
}

// Compares whole words, so "im" is not found in "image".
bool capabilities_contain(std::string_view text, CapabilityCode code) noexcept {
  bool found = false;
  guild_proof_detail::for_each_capability(text, [&](CapabilityCode seen) { found = found || seen == code; });
  return found;
}

std::vector<CapabilityCode> common_capabilities(std::string_view first, std::string_view second) {
  std::vector<CapabilityCode> common;
  guild_proof_detail::for_each_capability(first, [&](CapabilityCode code) {
    if (capabilities_contain(second, code)) {
      common.push_back(code);
    }
  });
  // Sorting first brings duplicates together, since `unique` drops only neighbours.
  // "xfer,chat,chat" with "chat,xfer" gives {Chat, Xfer} if Chat sorts first, and the same with
  // the arguments swapped.
  std::sort(common.begin(), common.end());
  common.erase(std::unique(common.begin(), common.end()), common.end());
  return common;
}

// The field order is part of the proof: both servers must build identical bytes, so any change
// here breaks agreement with a peer that lacks it. The role word makes the initiator's and
// acceptor's proofs differ over the same context.
std::string compute_guild_proof(std::string_view key, ProofRole role, const HandshakeContext& context) {
  std::string transcript;
  transcript.reserve(256);
  const auto add = [&transcript](std::string_view field) {
    if (!transcript.empty()) {
      transcript.push_back(' ');
    }
    transcript.append(field);
  };
  add(kGuildTranscriptLabel);
  add(role == ProofRole::Initiator ? "initiator" : "acceptor");
  // Only the names are lower-cased, so a difference in their ASCII case does not change the proof;
  // the other fields count exactly as given.
  add(encoding::ascii_lowercase(context.initiator_name));
  add(encoding::ascii_lowercase(context.acceptor_name));
  add(context.initiator_nonce);
  add(context.acceptor_nonce);
  add(std::to_string(context.version));
  add(context.initiator_capabilities);
  add(context.acceptor_capabilities);
  add(context.initiator_abbr);
  add(context.acceptor_abbr);
  std::string proof = hmac_sha256_hex(key, transcript);
  // Wiped only after the HMAC has read it, and before the string releases its memory.
  OPENSSL_cleanse(transcript.data(), transcript.size());
  return proof;
}

bool constant_time_equal(std::string_view first, std::string_view second) noexcept {
  if (first.size() != second.size()) {
    return false;
  }
  if (first.empty()) {
    return true;
  }
  // Unlike `==`, CRYPTO_memcmp takes a time that does not depend on where the texts differ; only a
  // length mismatch returns early.
  return CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

} // namespace kestrum::protocol
