#pragma once

// The holder steps of a session that serves a device: which shared file it proves next,
// what a finished proof means for its holdings, and the holdings its attached files add.
//   check     the root (and size) to prove next: that of the oldest parked
//             registration (shared_objects.hpp) when there is one, else among the
//             owner's holdings on this PC that the session still shares, one wanting a
//             proof if any, drawn with a uniform value in root order. Holdings the session stopped sharing start
//             their decay first, unless a sibling session of the same PC still shares
//             them.
//   proof     outcome 0 proved (the holding registered or refreshed and credited), 1
//             failed (the holding removed and charged), 2 unanswered (its decay starts),
//             3 nothing to store. The registrations parked for that root are then
//             settled, in order: registered after outcome 0, "10 9334 <key>" after any
//             other. Code 4 answers (feature off, database failure) make the session
//             leave the exchange; the frames are for the session, in order.
//   attach    the attached roots that some object shares become holdings of the PC;
//             all the roots given are announced to linked servers (when the device was
//             announced to them), whatever the write gave.
// Directory and database failures are logged (stages holder-check, holder-siblings,
// holder-unshare, holder-pick, holder-proof, holder-attach) and leave memory as it was.
//
// Called under the registry lock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/holders/holder_proof_verdict.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// A root the holder session is to prove, with its size.
struct VwbHolderRoot {
  BackupKey32 root{};
  std::uint64_t size = 0;
};

[[nodiscard]] std::optional<VwbHolderRoot> check_vwb_holder(VwbRegistryTables& state,
                                                            const VwbRegistryContext& call,
                                                            const SessionHandle& session);

[[nodiscard]] std::vector<protocol::Frame> register_vwb_holder_proof(VwbRegistryTables& state,
                                                                     const VwbRegistryContext& call,
                                                                     const SessionHandle& session,
                                                                     const BackupKey32& root,
                                                                     HolderProofVerdict verdict);

void attach_vwb_holder(VwbRegistryTables& state, const VwbRegistryContext& call,
                       const SessionHandle& session, std::span<const BackupKey32> roots);

} // namespace kestrum
