#pragma once

// The version of this server release, as the update check and the administration's
// update status compare and show it.

#include <string_view>

namespace kestrum {

inline constexpr std::string_view kServerVersion = "1.3.20";

} // namespace kestrum
