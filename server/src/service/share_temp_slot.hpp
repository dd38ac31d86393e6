#pragma once

// This run's share temp directory as the service keeps it: made by the start, taken
// out once by the shutdown, which removes it.

#include <mutex>
#include <optional>

#include "shares/catalogue/share_temp_directory.hpp"

namespace kestrum {

struct ShareTempSlot {
  std::mutex mutex;
  std::optional<ShareTempDirectory> directory;
};

} // namespace kestrum
