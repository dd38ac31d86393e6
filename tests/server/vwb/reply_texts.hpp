#pragma once

// The replies of a backup request, and the frames waiting in a session's outbox, as
// "<type>:<payload>" texts, for the registry tests.

#include <string>
#include <string_view>
#include <vector>

#include "registry/session_outbox.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum::testing {

inline std::vector<std::string> reply_texts(const VwbRequestOutcome& outcome) {
  std::vector<std::string> out;
  for (const protocol::Frame& reply : outcome.replies) {
    out.push_back(std::to_string(reply.message_type) + ":" + std::string(reply.payload.view()));
  }
  return out;
}

// Takes every message waiting in `receiver`: each frame as "<type>:<payload>".
inline std::vector<std::string> outbox_texts(BudgetedReceiver& receiver) {
  std::vector<std::string> out;
  while (auto message = receiver.try_recv()) {
    for (const protocol::SharedBytes& frame : message->frames) {
      const std::string_view bytes = frame.view();
      const unsigned type = static_cast<unsigned char>(bytes[2]) |
                            (static_cast<unsigned>(static_cast<unsigned char>(bytes[3])) << 8);
      out.push_back(std::to_string(type) + ":" + std::string(bytes.substr(4)));
    }
  }
  return out;
}

} // namespace kestrum::testing
