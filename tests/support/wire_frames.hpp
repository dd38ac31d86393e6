#pragma once

// The wire bytes of one frame as a peer writes it, for every test program (it needs no
// server header, so the end-to-end clients use it too): a u16 payload length, a u16
// type, then the payload. Clients write the header words little-endian; server links
// may write them big-endian.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::test_frames {

inline std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  out.append(payload);
  return out;
}

inline std::string link_frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xFF));
  out.append(payload);
  return out;
}

} // namespace kestrum::test_frames
