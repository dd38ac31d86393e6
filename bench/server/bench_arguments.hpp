#pragma once

// The counts a plain benchmark program reads from its command line.

#include <algorithm>
#include <cstdlib>

namespace kestrum::bench {

// Argument `index` (1 for the first) as a count of at least 1; `fallback` when the
// program was not given that many arguments.
inline int count_argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

} // namespace kestrum::bench
