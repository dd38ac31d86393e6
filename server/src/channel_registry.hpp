#pragma once

// ChannelRegistry: the server's live channels and their members.
//
// So far it holds what a session's end needs of it: taking the session out of every
// channel it belongs to, and delivering the departure notices that this prepares for
// the members who stay. The channel runtime implements it and extends this file in
// place. Both operations may be called from any thread; the session registry calls them
// under its lifecycle lock but never under its registry lock.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "channel_error.hpp"
#include "protocol/shared_bytes.hpp"
#include "session_handle.hpp"

namespace kestrum {

// One channel notice already encoded for one recipient terminal.
struct ChannelNotification {
  SessionHandle recipient;
  protocol::SharedBytes frame;
};

// Notices prepared by a channel operation and delivered after its locks are released.
struct ChannelNotificationBatch {
  std::vector<ChannelNotification> notifications;
};

// What delivering one batch to the recipients' outgoing queues came to.
struct ChannelDeliveryCounts {
  std::uint64_t attempted = 0;
  std::uint64_t failed = 0; // queue_full + closed, and any other refusal
  std::uint64_t queue_full = 0;
  std::uint64_t closed = 0;

  friend bool operator==(const ChannelDeliveryCounts&, const ChannelDeliveryCounts&) = default;
};

// The result of taking a session out of all its channels.
struct ChannelDeparture {
  std::vector<std::string> channel_names; // the channels the session left
  ChannelNotificationBatch notifications; // departure notices for the remaining members
  bool incomplete = false;                // a departure notice could not be prepared
};

class ChannelRegistry {
public:
  virtual ~ChannelRegistry() = default;

  // Removes the session from every channel. An error (the channel registry's lock)
  // leaves the memberships as they were.
  [[nodiscard]] virtual std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle& session) = 0;

  // Offers each notice of the batch to its recipient's outgoing queue without waiting.
  [[nodiscard]] virtual ChannelDeliveryCounts
  deliver_channel_notification_batch(ChannelNotificationBatch batch) = 0;
};

} // namespace kestrum
