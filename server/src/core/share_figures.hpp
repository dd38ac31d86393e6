#pragma once

// The figures of sharing that the registry, the share catalogue, the link side, the
// share requirement and the status views pass between them. Plain values.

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

// A share requirement's verdict on one user (login/after_login/share_requirement.hpp) with the
// figures its refusal text shows: shared and required file counts, the shared size in
// whole MiB and the required size in MiB. Verdicts: 0 too few files, 1 too little shared
// size, 2 both, kShareRequirementAllowed, kShareRequirementNotEvaluated.
inline constexpr std::uint8_t kShareRequirementAllowed = 255;
inline constexpr std::uint8_t kShareRequirementNotEvaluated = 254;

struct ShareRequirementResult {
  std::uint64_t shared_files = 0;
  std::uint64_t required_files = 0;
  std::uint64_t shared_mb = 0;
  std::uint64_t required_mb = 0;
  std::uint8_t verdict = kShareRequirementAllowed;

  friend bool operator==(const ShareRequirementResult&, const ShareRequirementResult&) = default;
};

} // namespace kestrum
