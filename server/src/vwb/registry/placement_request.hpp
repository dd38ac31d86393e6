#pragma once

// 9340: where to store the fragments of one unit. The registry draws one holder device
// per fragment among the other owners' devices with room (fewest fragments of the unit
// per owner first, weighted by online rate), keeps each offer as a pending placement that
// reserves its fragment size on the holder, and answers with the offers.
//   9340 = unit-key " " unit-size " " fragment-size " " count [ " replace" 1*( " " index ) ]
//   9341 = unit-key " 1800 " items *( " " placement-key " " address " " port " " reach " "
//          rate " " value " " mark )
// unit-size 0 to 2^63 - 1, fragment-size 1 to 2^63 - 1, count 0 to 255, indexes 0 to 254,
// at most count of them, none twice; rate is floor(rate x 10000), value 64 hex digits or
// "-", mark 16 hex digits. A repeated 9340 of the session for the unit withdraws its
// offers not yet accepted; too few candidates give fewer items, not a refusal.
//
// Refusals (with the unit key as tag): 1 malformed, 2 no owner or no PC, 6 a stored unit
// of another size, 7 a new unit beyond the device's allowance or an unknown device, 15 a
// replaced index the unit does not have (or any for a new unit).

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

inline constexpr std::int64_t kPlacementLifetime = 1800;

[[nodiscard]] VwbHandlerResult handle_place(VwbRequestContext& request, std::string_view payload);

} // namespace kestrum
