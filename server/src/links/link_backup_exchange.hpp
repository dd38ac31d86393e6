#pragma once

// LinkBackupExchange: what the server links ask of the backup-storage exchange. The link
// runtime holds one (none while the server has no backup service); the links never read
// a backup body themselves, they carry frames to and from it.
//
// Every operation but `is_enabled` does blocking database work: callers run them on the
// blocking-work pool. Thread-safe.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/link_frame.hpp"
#include "vwb/link/link_announcement.hpp"
#include "vwb/link/link_frame_queue.hpp"

namespace kestrum {

class LinkBackupExchange {
public:
  virtual ~LinkBackupExchange() = default;
  // The feature on and its registry open; short locks only, callable anywhere.
  [[nodiscard]] virtual bool is_enabled() const = 0;
  // The body of the hello (8041) this server sends a link after the peer's sync.
  [[nodiscard]] virtual std::string link_hello() = 0;
  // Whether the peer's hello lets the link carry backup records; refusals write their
  // own lines.
  [[nodiscard]] virtual bool accept_link_hello(std::string_view body, std::string_view host) = 0;
  // The device announcements a newly accepted link gets before the records, in order;
  // those of devices learnt from other links go in their announcer's name.
  [[nodiscard]] virtual std::vector<VwbLinkAnnouncement> link_hello_messages() = 0;
  // The whole registry into `queue` (blocking while it is full), the record count back;
  // the queue is finished on return.
  [[nodiscard]] virtual std::uint64_t dump_records_to_link(VwbLinkFrameQueue& queue) = 0;
  // One backup message (8042 to 8047) that the server `link` sent; true when it changed
  // the registry (a broadcast member then travels on).
  [[nodiscard]] virtual bool handle_link_message(std::int32_t link, const LinkFrame& frame) = 0;
  // The servers still reached over links: what belonged to the others is dropped.
  virtual void apply_link_handles(const std::set<std::int32_t>& present) = 0;
};

} // namespace kestrum
