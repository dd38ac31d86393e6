/*
 * Turns a proof payload into a typed owner key, signature and optional credential, rebuilds the
 * bytes the client must have signed, and checks the signature over them. The three steps share no
 * state; the caller supplies the ledger key and challenge and passes the built message on to the
 * verifier.
 */
#include "vwb/requests/owner_proof.hpp"

#include <openssl/evp.h>

#include "core/openssl_owners.hpp"
#include "encoding/base64.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

namespace {

// Counted in decoded bytes, not in characters of the text.
constexpr std::size_t kLongestCredential = 1023;

} // namespace

std::optional<OwnerProof> parse_owner_proof(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  if (!fields || fields->size() < 2 || fields->size() > 3) {
    return std::nullopt;
  }
  const auto owner_key = parse_key_hex<32>((*fields)[0]);
  const auto signature = parse_key_hex<64>((*fields)[1]);
  if (!owner_key || !signature) {
    return std::nullopt;
  }
  OwnerProof proof{*owner_key, *signature, std::nullopt};
  if (fields->size() == 3) {
    const auto decoded = encoding::decode_base64url((*fields)[2]);
    // The decoded bytes serve only for this check; the text is what gets kept, because the
    // signature covers the text.
    if (!decoded || decoded->empty() || decoded->size() > kLongestCredential) {
      return std::nullopt;
    }
    proof.credential = std::string((*fields)[2]);
  }
  return proof;
}

std::string owner_proof_message(OwnerProofMode mode, const BackupKey16& ledger_key,
                                const BackupKey32& challenge,
                                const std::optional<std::string>& credential) {
  std::string message(mode == OwnerProofMode::Proof ? kOwnerProofLabel : kOwnerClearLabel);
  // Appended as a character, since appending the literal "\0" as a C string would add nothing.
  message.push_back('\0');
  message.append(key_bytes(ledger_key));
  message.append(key_bytes(challenge));
  // The credential comes last, after parts of fixed size, so it needs no length or separator of
  // its own.
  if (credential) {
    message.append(*credential);
  }
  return message;
}

bool verify_owner_signature(const BackupKey32& owner_key, std::string_view message,
                            const OwnerSignature& signature) {
  const EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, owner_key.data(), owner_key.size()));
  if (!key) {
    return false;
  }
  const EvpMdCtxPtr context(EVP_MD_CTX_new());
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

} // namespace kestrum
