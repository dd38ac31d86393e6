#pragma once

// zlib round trips for tests of compressed containers.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <zlib.h>

namespace kestrum::testing {

// The whole zlib stream inflated; at most 1 MiB of output.
inline std::string inflate_all(std::string_view stream) {
  uLongf length = 1 << 20;
  std::string out(length, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(stream.data()),
                       static_cast<uLong>(stream.size())),
            Z_OK);
  out.resize(length);
  return out;
}

} // namespace kestrum::testing
