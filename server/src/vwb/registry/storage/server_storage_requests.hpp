#pragma once

// 9349: the owner's client uploads a fragment whose holder is a server's own storage
// participant (holder reach 2), in chunks:
//   9349 = placement-key SP chunk-index SP chunk-count SP chunk-bytes
//          key: 32 lower-case hex digits; index and count decimal, count above index;
//          chunk-bytes any bytes, at least one
// Chunks come in order (index 0, 1, ...) with one count; together they make exactly the
// placement's fragment size. A holder on this server writes them into the storage area;
// the completing chunk records the fragment as the holder's confirmation would. A holder
// behind a link gets the bytes as 8046 "<key> data <offset> <bytes>" pieces of at most
// the link's payload budget less 59 (the longest data header).
// Accepted chunks are not answered. Refusals (9339, tagged with the key):
//   1  malformed; a chunk out of order, beyond the fragment size, or a last chunk that
//      does not complete it; a placement not yet accepted  (the placement goes)
//   2  no signed-in owner
//   9  no such placement, not this session's, or its holder is not a storage participant
//   22 the storage write failed, or the link cannot carry the pieces (the placement goes)
//
// 9364: the owner's client reads a byte range of a fragment through a provide ticket whose
// provider is a server's own storage participant (reach 2):
//   9364 = ticket-id SP start SP end     range [start, end), decimal
// A ticket that was never read lives 1800 s; the first accepted read marks it read and
// it then serves any number of reads. A provider on this server answers with 9365
// payloads "<ticket> <offset> <total> <bytes>" within the session's payload budget; one
// behind a link gets 8046 "<ticket> get <content> <start> <end>" and its answers come
// back as 8047 "9365" messages. Refusals (9339, tagged with the ticket id):
//   1  malformed; a range that is empty or goes past the offered size
//   2  no signed-in owner
//   9  no such ticket, not issued to this session, not a storage participant's, expired
//   22 the storage read failed, or no link to send the read to
//
// Both run under the registry lock, from the dispatcher.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

struct VwbServerStorageChunk {
  BackupKey16 key{};
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::string_view bytes; // a view into the payload
  friend bool operator==(const VwbServerStorageChunk&, const VwbServerStorageChunk&) = default;
};

[[nodiscard]] std::optional<VwbServerStorageChunk> parse_server_storage_write(std::string_view payload);

[[nodiscard]] VwbHandlerResult handle_server_storage_write(VwbRequestContext& request,
                                                           std::string_view payload);
[[nodiscard]] VwbHandlerResult handle_server_storage_read(VwbRequestContext& request,
                                                          std::string_view payload);

} // namespace kestrum
