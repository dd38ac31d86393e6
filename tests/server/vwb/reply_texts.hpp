#pragma once

// The replies of a backup request as "<type>:<payload>" texts, for the registry tests.

#include <string>
#include <vector>

#include "vwb/requests/error_replies.hpp"

namespace kestrum::testing {

inline std::vector<std::string> reply_texts(const VwbRequestOutcome& outcome) {
  std::vector<std::string> out;
  for (const protocol::Frame& reply : outcome.replies) {
    out.push_back(std::to_string(reply.message_type) + ":" + std::string(reply.payload.view()));
  }
  return out;
}

} // namespace kestrum::testing
