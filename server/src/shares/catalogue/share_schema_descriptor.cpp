/*
 * Gathers the catalogue's fixed SQL into one descriptor on first use, then hashes those texts and
 * stores the digest in the same descriptor before a caller can read it.
 */
#include "shares/catalogue/share_schema_descriptor.hpp"

#include <string>

#include <openssl/sha.h>

#include "shares/catalogue/share_catalogue_statements.hpp"

namespace kestrum {
namespace {

ShareSchemaDescriptor build_descriptor() {
  ShareSchemaDescriptor descriptor{
      .schema_version = kShareSchemaVersion,
      .schema_script = kShareSchemaScript,
      .insert_metadata = kInsertShareSchemaMetadata,
      .select_metadata = kSelectShareSchemaMetadata,
      .insert_share = kInsertShare,
      .delete_share = kDeleteShareBySequence,
      .delete_session_shares = kDeleteSessionShares,
      .select_search_base = kSelectSearchBase,
      .select_session_browse = kSelectSessionBrowse,
  };
  // The texts are read back from the filled descriptor, so fingerprinted_texts alone fixes their
  // order; schema_version is not among them, so changing only that field leaves the fingerprint as
  // it was.
  const auto texts = descriptor.fingerprinted_texts();
  descriptor.fingerprint = share_schema_fingerprint(texts);
  return descriptor;
}

} // namespace

const ShareSchemaDescriptor& share_index_schema() {
  // A function-local static is built exactly once, even with concurrent first callers,
  // and is trivially destructible, so it stays readable until the process ends.
  static const ShareSchemaDescriptor descriptor = build_descriptor();
  return descriptor;
}

ShareSchemaFingerprint share_schema_fingerprint(std::span<const std::string_view> texts) {
  std::string input;
  std::size_t total = 0;
  for (const auto text : texts) {
    total += 8 + text.size();
  }
  input.reserve(total);
  for (const auto text : texts) {
    // Taking the low byte first gives the same bytes on any host: a text of 300 bytes (0x012C) is
    // preceded by 2C 01 and six zero bytes.
    auto length = static_cast<std::uint64_t>(text.size());
    for (int i = 0; i < 8; ++i) {
      input.push_back(static_cast<char>(length & 0xFFU));
      length >>= 8U;
    }
    input.append(text);
  }
  ShareSchemaFingerprint digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return digest;
}

} // namespace kestrum
