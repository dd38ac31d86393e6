#pragma once

// Reading OpenNap frames on a TLS test client: plain frames from the raw socket before
// the upgrade, frames over TLS after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/open_nap_client.hpp"
#include "server/support/tls_test_client.hpp"

namespace kestrum::e2e {

// A plain frame read from the raw socket (before the upgrade); "<closed>" of type 0 when
// the stream ended first.
inline Frame read_plain_frame(testing::TlsTestClient& client) {
  using namespace std::chrono_literals;
  const std::string header = client.receive_raw(4, 10s);
  if (header.size() != 4) {
    return Frame{0, "<closed>"};
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  const std::size_t length = byte(0) | (byte(1) << 8);
  return Frame{static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)),
               client.receive_raw(length, 10s)};
}

// `count` frames read over TLS, fewer when the stream ends or `limit` passes.
inline std::vector<Frame> read_tls_frames(testing::TlsTestClient& client, std::size_t count,
                                          std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Frame> out;
  std::string buffer;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<Frame> frame = take_frame(buffer, false)) {
      out.push_back(std::move(*frame));
      continue;
    }
    const std::string more = client.receive(1, 500ms);
    if (more.empty() && client.close_notify_within(0ms)) {
      break;
    }
    buffer += more;
  }
  return out;
}

} // namespace kestrum::e2e
