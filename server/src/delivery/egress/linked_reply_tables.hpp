#pragma once

// The tables behind linked reply plumbing (linked_reply_plumbing.hpp), held by the delivery
// service (UserEgress) and shared by its copies: the pending browses of local requesters
// that a linked server answers, by plan id, under one mutex; and the browse relay
// registrations of requesters that are no sessions here, by id, under another.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/bounded_queue.hpp"
#include "delivery/egress/link_source.hpp"
#include "protocol/frames/frame.hpp"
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
  // The source's entries (212) so far, held until its 213 so that the requester gets the
  // whole answer at once or nothing of it; `entries_cost` is their part of the outbox
  // estimate. `overflowed`: the entries outgrew the requester's outbox limit, were let
  // go, and the rest of the answer is dropped as it comes.
  std::vector<protocol::Frame> entries;
  std::uint64_t entries_cost = 0;
  bool overflowed = false;
};

// One line of a link's answer to a browse relay registration: its type (212 or 213) and
// its payload text.
struct LinkBrowseRelayLine {
  std::uint16_t type = 0;
  std::string text;
};
using LinkBrowseRelayQueue = BoundedQueue<LinkBrowseRelayLine>;

// A browse asked over a link for a requester that is no session here.
struct LinkBrowseRelayEntry {
  std::string requester_key; // lower-cased
  std::string target_key;    // lower-cased
  LinkSource source;         // the link the request went out on
  std::shared_ptr<LinkBrowseRelayQueue> lines;
};

class LinkedReplyPlumbing {
public:
  std::mutex plans_mutex;
  std::unordered_map<std::uint64_t, LinkBrowsePlan> plans;
  std::uint64_t last_plan_id = 0;
  std::mutex relays_mutex;
  std::map<std::uint64_t, LinkBrowseRelayEntry> relays;
  std::uint64_t last_relay_id = 0;
};

} // namespace kestrum
