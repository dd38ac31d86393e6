#pragma once

// The share requirement of the points settings: a user who shares too little may be
// refused searches and places in browse queues (and 203 downloads, which pass the browse
// queue's gate). `check_share_gate` asks the installed ShareRequirementCheck, which the
// points and share services provide; until one is installed every user meets the
// requirement.
//
// Verdicts: 0 refused for too few files, 1 for too little shared size, 2 for both,
// 255 allowed, 254 not evaluated (a store, registry or authority failure; callers treat
// it as their own failure). The figures go into the refusal text
// (render_share_requirement_refusal): shared and required file counts, shared size in
// whole MiB and the required size in MiB.
//
// Thread-safe.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

enum class ShareGate : std::uint8_t { Search = 0, BrowseQueue = 1 };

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

class ShareRequirementCheck {
public:
  virtual ~ShareRequirementCheck() = default;
  // Whether the session meets the gate's requirement; a user whose name equals
  // `exempt_name` (after case folding) always does.
  [[nodiscard]] virtual boost::asio::awaitable<ShareRequirementResult>
  check(SessionHandle session, std::string exempt_name, ShareGate gate) const = 0;
};

// The runtime's check for the session, or allowed when none is installed.
[[nodiscard]] boost::asio::awaitable<ShareRequirementResult>
check_share_gate(const SessionRuntime& runtime, SessionHandle session, std::string exempt_name,
                 ShareGate gate);

} // namespace kestrum
