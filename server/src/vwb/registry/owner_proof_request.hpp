#pragma once

// 9337 (owner proof) and 9376 (owner clear): a session with a PC and a pending challenge
// proves an owner and is bound to it, the owner row made on first use; a clear pending
// for that owner is cancelled (its request time comes back as 9378). 9376 also puts a
// clear due ten days later on every other owner of the user name, moves their device of
// this PC to the proven owner and unbinds their sessions on other PCs.
//
// The challenge serves one request: it is gone before the payload is read, so a
// malformed or badly signed request uses it up. The session takes the files it shares
// along as share holdings.
//
// Replies: 9331, 9375, the session's own 9352 frames, then 9378 when the owner's own
// clear was cancelled. Refusals: 1 malformed, 2 no PC yet, 17 no challenge or a
// signature that does not verify.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vwb/records/record_transaction.hpp"
#include "vwb/registry/request_context.hpp"
#include "vwb/requests/owner_proof.hpp"

namespace kestrum {

inline constexpr std::int64_t kOwnerClearDelay = 864'000;

[[nodiscard]] VwbHandlerResult handle_owner_proof(VwbRequestContext& request,
                                                  std::string_view payload);
[[nodiscard]] VwbHandlerResult handle_owner_clear(VwbRequestContext& request,
                                                  std::string_view payload);

// Unbinds the sessions of `cleared` owners (but those running on `except_pc`) and moves
// the owners' device index and holder presence entries to `successor`. The unbound
// sessions.
[[nodiscard]] std::vector<SessionHandle>
rebind_sessions_to_owner(VwbSessionTable& table, std::span<const std::int64_t> cleared,
                         std::int64_t successor, const std::optional<BackupKey16>& except_pc);

// Of `roots`, those some object shares: the owner's PC becomes (or stays) their holder.
[[nodiscard]] std::expected<std::vector<BackupKey32>, VwbRegistryError>
attach_share_holders(RecordTransaction& transaction, std::int64_t owner_id,
                     const BackupKey16& pc_id, std::span<const BackupKey32> roots);

} // namespace kestrum
