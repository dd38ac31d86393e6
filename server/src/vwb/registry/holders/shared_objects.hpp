#pragma once

// Shared objects: a file that the owner shares in the index can be backed up without
// fragments, every online user sharing the same content being its holder. The
// register-roots request (9334)
//   object-key SP share-hash SP size          key16, key32, count of at least 1
// records such an object once the session has shown three things: it shares a file of
// exactly that hash and size (else code 10), it proved holding that content (until then
// the request is parked in its record, one per object key, and answered when the proof
// arrives), and its device has room for it (else code 7). The registration writes the
// object and one holder row for the session's device and for each other device whose
// session shares the content now, then answers
//   9335 = object-key SP share-hash SP holders *( SP rate )
// with the share's registered holders (other owners) and their online rates, highest
// first, as many as the session's payload budget takes. Registering the same key, hash
// and size again answers 9335 without writing; the same key with the same hash and
// another size is code 6, with a private object or another hash code 10.
//
// Called under the registry lock.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

// One frame for the session, or parked (no frame, the outcome's flag 1: the session is to
// prove that content next).
[[nodiscard]] VwbHandlerResult handle_register_roots(VwbRequestContext& request,
                                                     std::string_view payload);

// The registration of a proved share: its 9335, or a 9339 "<code> 9334" (with the object
// key for codes 6, 7 and 10; "2 9334" alone for a session without owner or device). A
// database failure writes nothing and is the error. The database must be open.
[[nodiscard]] std::expected<protocol::Frame, VwbRegistryError>
register_shared_object(VwbRegistryTables& state, const VwbRegistryContext& call,
                       const SessionHandle& session, const BackupKey16& object_key,
                       const BackupKey32& share_hash, std::uint64_t size);

// "<code> 9334 <object key>", as the registration's refusals and its settlements carry it.
[[nodiscard]] protocol::Frame vwb_registration_error(std::uint16_t code,
                                                     const BackupKey16& object_key);

// The 9335 payload: rates are appended while the payload stays within `budget` bytes.
[[nodiscard]] std::string format_registered_object(const BackupKey16& object_key,
                                                   const BackupKey32& share_hash,
                                                   std::uint64_t holders,
                                                   std::span<const std::uint32_t> rates,
                                                   std::uint64_t budget);

} // namespace kestrum
