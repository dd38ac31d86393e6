#pragma once

// What the fuzz targets share: a check that aborts with the line it failed at, so a crash
// names the property it broke, whether a decoded view lies inside its input, and zlib's
// compression of a buffer.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

namespace kestrum::fuzz {

inline void check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

// True when `part` views bytes of `whole`; an empty part holds no bytes, so it may point
// anywhere.
inline bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

inline std::string compressed(std::string_view content) {
  uLongf length = compressBound(static_cast<uLong>(content.size()));
  std::string out(length, '\0');
  check(compress(reinterpret_cast<Bytef*>(out.data()), &length,
                 reinterpret_cast<const Bytef*>(content.data()),
                 static_cast<uLong>(content.size())) == Z_OK);
  out.resize(length);
  return out;
}

} // namespace kestrum::fuzz
