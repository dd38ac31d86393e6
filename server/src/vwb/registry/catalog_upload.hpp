#pragma once

// Catalog uploads (9370): an owner's client stores one catalog per PC in numbered chunks.
// Chunks are kept under a random upload key until the last one has arrived; then they
// are joined in sequence order into the owner's catalog of that PC, replacing an older
// revision, and 9371 "<pc> <revision>" answers. An upload must fit the owner's room (a
// stored larger catalog's size is allowed too); a refused upload's remaining chunks are
// read without replies. Refusals: 9339 "<code> 9370 <pc> <revision>" (1 out of order,
// empty, or replaced by a new upload; 11 the stored revision is as new; 12 too large),
// "2 9370" for an unbound session and "1 9370" for a malformed chunk.
//
// Called under the registry lock.

#include <string_view>

#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_catalog_upload(VwbRequestContext& request,
                                                     std::string_view payload);

// Drops the session's upload in progress, deleting its stored chunks; a database failure
// is logged (stage=catalog-upload) and the upload is dropped all the same.
void abandon_catalog_upload(VwbRegistryTables& state, const VwbRegistryContext& call,
                            const SessionHandle& session);

} // namespace kestrum
