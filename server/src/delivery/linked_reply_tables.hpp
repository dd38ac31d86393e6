#pragma once

// The tables behind linked reply plumbing (linked_reply_plumbing.hpp), held by the delivery
// service (UserEgress) and shared by its copies: the pending link browse plans by request
// id and the share-query mailboxes by nick key, each map under its own mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/bounded_queue.hpp"
#include "protocol/frame.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// One waiting browse.
struct LinkBrowsePlan {
  std::optional<SessionSnapshot> requester; // none when the requester is gone
  std::string requester_key;
  SessionHandle handle;
  protocol::Frame default_closing; // sent when a reply carries no frame
  bool stopped = false;
};

using ShareQueryMailbox = BoundedQueue<protocol::Frame>;

class LinkedReplyPlumbing {
public:
  std::mutex plans_mutex;
  std::unordered_map<std::uint64_t, LinkBrowsePlan> plans;
  struct Mailbox {
    std::shared_ptr<ShareQueryMailbox> queue;
    std::uint32_t tag = 0;
  };
  std::mutex mailboxes_mutex;
  std::unordered_map<std::string, Mailbox> mailboxes;
};

} // namespace kestrum
