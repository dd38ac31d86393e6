#pragma once

// The table behind linked reply plumbing (linked_reply_plumbing.hpp), held by the delivery
// service (UserEgress) and shared by its copies: the pending browses of local requesters
// that a linked server answers, by plan id, under one mutex.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "delivery/link_source.hpp"
#include "protocol/frame.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// One pending linked browse.
struct LinkBrowsePlan {
  std::uint64_t id = 0;
  std::optional<SessionSnapshot> requester; // the requesting terminal at registration
  SessionHandle handle;
  std::string requester_key; // lower-cased
  std::string target_key;    // lower-cased
  protocol::Frame end_frame; // sent when the browse ends other than by the source's 213
  LinkSource source;         // the link the request went out on
  bool finishing = false;    // the end has begun: no more entries, no second end
};

class LinkedReplyPlumbing {
public:
  std::mutex plans_mutex;
  std::unordered_map<std::uint64_t, LinkBrowsePlan> plans;
  std::uint64_t last_plan_id = 0;
};

} // namespace kestrum
