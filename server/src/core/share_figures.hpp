#pragma once

// The figures of sharing that the registry, the share catalogue, the link side and the
// status views pass between them. Plain values.

#include <cstdint>

namespace kestrum {

// Shared files and their bytes: of one session, or summed over the sessions of a server.
struct ShareFigures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const ShareFigures&, const ShareFigures&) = default;
};

// Users online with the files and bytes they share: of this server, of one linked
// server, or summed over the linked servers.
struct NetworkShareFigures {
  std::uint64_t users = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const NetworkShareFigures&, const NetworkShareFigures&) = default;
};

} // namespace kestrum
