#pragma once

// A share session's identity as the share catalogue stores it: the session's 128-bit
// SessionId as 16 bytes in the id's own byte order (share_sessions.session_instance,
// share_counts.session_instance) and the registry generation of its SessionHandle as 8
// bytes big-endian (session_generation). The identity itself is the SessionHandle.
//
// Owner key: the bytes that identify the user owning a session, the UTF-8 bytes of the
// user's name with every character replaced by its Unicode lower-case mapping, shared
// by reference between requests. The empty key marks a detached or held session, whose
// files search and browse never show.
//
// Pure; thread-safe.

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/fnv1a.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

// A 32-byte content root of a shared file.
using ShareRoot = std::array<std::uint8_t, 32>;

using ShareOwnerKey = std::shared_ptr<const std::string>;

[[nodiscard]] inline ShareOwnerKey make_share_owner_key(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// A file name's FNV-1a hash (protocol/frames/fnv1a.hpp) as the catalogue stores it in
// shares.filename_hash: the signed 64-bit integer with the same bits.
[[nodiscard]] constexpr std::int64_t share_filename_key(std::string_view file_name) noexcept {
  return std::bit_cast<std::int64_t>(protocol::fnv1a_64(file_name));
}

// The 16 instance bytes, viewed in place.
[[nodiscard]] inline std::string_view share_instance_bytes(const SessionId& id) noexcept {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// The generation's 8 bytes, most significant first.
struct ShareGenerationBytes {
  std::array<char, 8> bytes{};
  [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
};

[[nodiscard]] constexpr ShareGenerationBytes
share_generation_bytes(std::uint64_t generation) noexcept {
  ShareGenerationBytes out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.bytes[i] = static_cast<char>(static_cast<std::uint8_t>(generation >> (56 - 8 * i)));
  }
  return out;
}

// The generation of an 8-byte big-endian blob; none for any other length.
[[nodiscard]] constexpr std::optional<std::uint64_t>
read_share_generation(std::string_view blob) noexcept {
  if (blob.size() != 8) {
    return std::nullopt;
  }
  std::uint64_t generation = 0;
  for (const char byte : blob) {
    generation = generation << 8 | static_cast<unsigned char>(byte);
  }
  return generation;
}

// The id of a 16-byte blob; none for any other length.
[[nodiscard]] inline std::optional<SessionId> read_share_instance(std::string_view blob) noexcept {
  if (blob.size() != 16) {
    return std::nullopt;
  }
  SessionId id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(blob[i]);
  }
  return id;
}

} // namespace kestrum
