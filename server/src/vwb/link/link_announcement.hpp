#pragma once

// One device announcement (8045) that a newly accepted link gets before the records: a
// device of this server, or one learnt from another linked server, which is passed on in
// that server's name so the flood of announcements never turns back towards it.

#include <cstdint>

#include "protocol/frames/frame.hpp"

namespace kestrum {

struct VwbLinkAnnouncement {
  enum class From : std::uint8_t { ThisServer, Announcer };
  From from = From::ThisServer;
  std::int32_t announcer = 0; // From::Announcer: the linked server that announced the device
  protocol::Frame frame;
};

} // namespace kestrum
