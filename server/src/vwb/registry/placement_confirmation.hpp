#pragma once

// 9344: the holder has stored an accepted fragment. The fragment is recorded on the
// holder's device (its private unit made on first use), the placer is answered and the
// offer is gone.
//   9344 = placement-key " " root
//   9345 = placement-key " 0"       to the placer: recorded
//          placement-key " 1"       the holder reported another root (nothing recorded)
//   9339 "13 9343 " placement-key   the holder already holds that root for another fragment
// A placement that a linked server relayed to this session (no offer here, a relay with a
// write expected, this session its target) is passed back over that link as
// "<key> 9344 <payload>" (8047) and its relay ends; nobody is answered here.
// A holder device that is gone drops the offer and answers nobody. The holder's first
// fragment starts its proof schedule. A database failure keeps the offer, so the
// confirmation can be repeated.
//
// Refusals of 9344: 1 malformed, 2 no owner, 9 (tagged with the key) an unknown,
// foreign or not yet accepted offer, or a holder device that is gone.

#include <optional>
#include <string>
#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_placed(VwbRequestContext& request, std::string_view payload);

// Applies a holder's confirmation of placement `key` with the root it stored; a refusal
// code (9) or none when applied.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, VwbRegistryError>
apply_placed_notice(VwbRegistryTables& state, const VwbRegistryContext& call,
                    const BackupKey16& key, const BackupKey32& root,
                    const std::optional<SessionHandle>& holder_session);

// "<key hex> 0" when `ok`, else "<key hex> 1".
[[nodiscard]] std::string key_and_flag_text(const BackupKey16& key, bool ok);

} // namespace kestrum
