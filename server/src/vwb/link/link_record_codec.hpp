#pragma once

// The record messages of the backup link: 8042 (one registry record, or one chunk of a
// catalog), 8043 (one deletion) and 8044 (the record count that ends a dump). Grammar
// (tokens as in link_fields.hpp; "-" where a record has no sync revision):
//
//   8042 = "ledger" SP "-" SP key16 SP key32 SP u64
//        / "owner" SP rev SP identity SP i64 SP i64 SP optional SP optional SP cred SP optional
//        / "tally" SP "-" SP identity SP key16 5( SP i64 )
//        / "device" SP rev SP identity SP key16 SP u64 SP rate SP flag 3( SP i64 )
//        / "object" SP rev SP identity SP key16 SP ( "shared" SP key32 / "private" SP "-" )
//                   SP key16 SP u64 SP u64 SP i64
//        / "fragment" SP rev SP identity SP key16 SP index SP identity SP key16 SP size
//                   SP key32 SP i64 SP optional SP optional SP u64 SP optional SP i64 SP optional
//        / "holder" SP rev SP identity SP key16 SP key32 SP optional SP i64 SP optional SP i64
//        / "decay" SP "-" SP identity SP key16 SP earned SP i64
//        / "keyshare" SP revision SP identity SP share-bytes
//        / "catalog" SP revision SP identity SP key16 SP index SP total SP chunk-bytes
//   cred = "-" / an unpadded base64url text of 1 to 1023 bytes; the clear pair (the
//   first two optionals of an owner) is both present or both "-"; size and earned are
//   not 0; revision and total are not 0; index < total; a share is not empty.
//   8043 = kind SP i64 SP record-key   (the key exactly as the row's record key reads)
//   8044 = u64
//
// Readers are strict: they take a body and answer the value or none, never read a part
// of a body, and copy no more than the body. The catalog chunk's bytes view the body.
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "vwb/link/link_record.hpp"

namespace kestrum {

// The 8042 line of every record but a catalog and a tombstone (none for those).
[[nodiscard]] std::optional<std::string> encode_vwb_link_record_line(const VwbLinkRecord& record);

// A catalog's chunk lines for bodies of at most `max_body` bytes. The header is sized
// once with the body's length standing for both the index and the total, which bounds
// both; no chunks when that header leaves no room or the body is empty.
[[nodiscard]] std::vector<std::string>
chunk_vwb_link_records(std::uint64_t revision, const VwbOwnerIdentity& identity,
                       const BackupKey16& pc_id, std::string_view body, std::uint64_t max_body);

// The frames of one record: a catalog's chunks (8042 each), a tombstone's deletion line
// (8043, whatever its length) or the record's line (8042), none when the line is longer
// than `max_body`.
[[nodiscard]] std::vector<protocol::Frame> vwb_record_link_frames(const VwbLinkRecord& record,
                                                                  std::uint64_t max_body);

using VwbLink8042 = std::variant<VwbLinkRecord, vwb_link::CatalogChunk>;
[[nodiscard]] std::optional<VwbLink8042> decode_vwb_link_8042(std::string_view body);
[[nodiscard]] std::optional<vwb_link::Tombstone> decode_vwb_link_8043(std::string_view body);
[[nodiscard]] bool decode_vwb_link_8044(std::string_view body) noexcept;

} // namespace kestrum
