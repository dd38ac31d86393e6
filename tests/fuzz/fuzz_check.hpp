#pragma once

// What the fuzz targets share: a check that aborts with the line it failed at, so a crash
// names the property it broke, and zlib's compression of a buffer.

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
