#pragma once

// 9343: the owner has cut fragment `index` of a unit with Merkle root `root` for one of
// its offers; the holder is told to fetch it (9342 on its session) and the offer is
// accepted. The owner gets nothing on success. A holder behind a link (gone once its link
// stops announcing it as serving) is told through an 8046 "pc fragment" relay on that link.
//   9343 = placement-key " " index " " root          ; index 0 to 254
//   9342 = placement-key " 1800 " fragment-size " " root " " reach " " address " " port
//          " " value                                 ; the placer's address, "-" without a value
// A holder that is gone drops the offer. A holder queue that refuses the notice is one
// "stage=accept ... error_id=outlet-full" line; the acceptance stands.
//
// Refusals (with the placement key as tag): 1 malformed, 2 no owner, 9 an unknown,
// foreign or accepted offer or a holder gone, 13 the root already stored on the holder
// device for another fragment.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_accept(VwbRequestContext& request, std::string_view payload);

} // namespace kestrum
