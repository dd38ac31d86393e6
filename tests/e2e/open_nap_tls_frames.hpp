#pragma once

// OpenNap over a TLS test client: plain frames from the raw socket before the upgrade,
// the upgrade itself, frames over TLS after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// Offers the extension capabilities `codes` (9200, which must hold 9210) on `client`, a
// new connection, asks for TLS (9210) and completes the handshake; a failure names the
// step that went wrong.
inline ::testing::AssertionResult upgrade_to_tls(testing::TlsTestClient& client,
                                                 const std::string& codes) {
  if (!client.connected() || !client.send_raw(frame_bytes(9200, codes))) {
    return ::testing::AssertionFailure() << "the offer could not be sent";
  }
  if (const Frame accepted = read_plain_frame(client); accepted != Frame{9201, codes}) {
    return ::testing::AssertionFailure() << "the offer was answered " << accepted;
  }
  if (!client.send_raw(frame_bytes(9210, ""))) {
    return ::testing::AssertionFailure() << "the TLS request could not be sent";
  }
  if (const Frame agreed = read_plain_frame(client); agreed != Frame{9211, ""}) {
    return ::testing::AssertionFailure() << "the TLS request was answered " << agreed;
  }
  if (!client.handshake()) {
    return ::testing::AssertionFailure() << "the TLS handshake failed";
  }
  return ::testing::AssertionSuccess();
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
