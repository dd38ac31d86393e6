#pragma once

// An owner's changes to its units, each silent on success:
//   9346 "<unit> <required> <total>"  the fragments a restore needs (1 <= required <= total
//        <= 255, or 0 0 for a shared unit); the total is checked, not stored
//   9347 "<unit>"                      forget the unit, its offered placements withdrawn
//                                      first (also when the unit is unknown)
//   9348 "<unit> <index>"              forget one fragment, unless fewer than a required
//                                      count above 0 would be left (16); 15 for no such
//                                      fragment
// Unknown units get code 5. Called by the dispatcher under the registry lock.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_required_count(VwbRequestContext& request,
                                                     std::string_view payload);
[[nodiscard]] VwbHandlerResult handle_forget_unit(VwbRequestContext& request,
                                                  std::string_view payload);
[[nodiscard]] VwbHandlerResult handle_forget_fragment(VwbRequestContext& request,
                                                      std::string_view payload);

} // namespace kestrum
