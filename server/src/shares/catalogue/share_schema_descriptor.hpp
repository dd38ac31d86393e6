#pragma once

// The share catalogue's schema descriptor: the catalogue's fixed SQL
// (share_catalogue_statements.hpp), its schema version and the fingerprint of
// that SQL, so that a catalogue can record which schema created it and a reused one can
// be checked against this build.
//
// Fingerprint: SHA-256 over the schema script followed by the seven statements, in the
// order of the fields below; each text is fed as its length in bytes (unsigned 64-bit,
// little-endian) followed by its bytes. The length prefix makes the boundaries part of
// the digest, so moving bytes from one text to the next changes it too.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrum {

using ShareSchemaFingerprint = std::array<std::uint8_t, 32>;

// One value per process. The views point at static text and stay valid for the life of
// the process.
struct ShareSchemaDescriptor {
  std::uint32_t schema_version = 0;       // 14
  std::string_view schema_script;         // the tables and indexes
  std::string_view insert_metadata;       // the single metadata row
  std::string_view select_metadata;       // its read-back
  std::string_view insert_share;          // one shared file
  std::string_view delete_share;          // one shared file by created_sequence
  std::string_view delete_session_shares; // every file of one session
  std::string_view select_search_base;    // searchable files of other owners
  std::string_view select_session_browse; // one session's files in order
  ShareSchemaFingerprint fingerprint{};   // over the eight texts above, in this order

  // The eight texts the fingerprint covers, in fingerprint order.
  [[nodiscard]] std::array<std::string_view, 8> fingerprinted_texts() const noexcept {
    return {schema_script, insert_metadata,       select_metadata,    insert_share,
            delete_share,  delete_session_shares, select_search_base, select_session_browse};
  }
};

inline constexpr std::uint32_t kShareSchemaVersion = 14;

// The descriptor, built on the first call (concurrent first callers wait for that one
// build) and never changed or freed afterwards; any thread may read it.
[[nodiscard]] const ShareSchemaDescriptor& share_index_schema();

// The fingerprint of `texts` as described above.
[[nodiscard]] ShareSchemaFingerprint
share_schema_fingerprint(std::span<const std::string_view> texts);

} // namespace kestrum
