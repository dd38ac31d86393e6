#pragma once

// How the receive side reads what travels through the network, before any state is
// looked at: an 8007's fields and where it is to go, an 8100's recipient, an 8004's
// host. Free of the asynchronous runtime, so the readers can be fuzzed on their own.
//
// read_link_relay, in this order: an unreadable 8007; a backup-storage inner type (8041
// to 8049); an inner type that never travels this way (642, 8118); for another server
// than `own_id` (or without one), transit; for this server an inner 8100 whose recipient
// does not read, else a user relay or a command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_frame.hpp"

namespace kestrum {

enum class LinkRelayStep : std::uint8_t {
  Unreadable,
  Backup,
  NotInTransit,
  Transit,
  UserRelayUnreadable,
  UserRelay,
  Command,
};

struct LinkRelayReading {
  LinkRelayStep step = LinkRelayStep::Unreadable;
  std::int32_t destination = 0;
  std::int32_t origin = 0;
  std::uint16_t inner_type = 0;
  std::string_view inner_payload; // a view into the 8007's payload
};

[[nodiscard]] LinkRelayReading read_link_relay(const LinkFrame& frame, std::size_t max_payload,
                                               std::optional<std::int32_t> own_id);

// The recipient of an 8100 as text; none when the frame does not read or the nick is
// not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_user_relay_recipient(const LinkFrame& frame,
                                                                   std::size_t max_payload);

// The host an 8004 names; none when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_server_quit_host(std::string_view payload);

} // namespace kestrum
