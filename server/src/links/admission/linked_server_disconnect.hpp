#pragma once

// disconnect_linked_server: removes one direct link on request (an administrator, or the
// supervisor withdrawing a server that left the stored list).
//
//   1. find: the first direct link (in server-name order) whose publication matches
//      `host` (publication_matches_host) and, with `port` given, whose port is `port`;
//      otherwise a server known only behind a link, or else one the stored link list
//      holds (`host`, or `host`:`port`, looked up on the blocking pool; a store failure
//      counts as no row), is NotLinked, anything else UnknownServer;
//   2. with `notify_peer`, an 8027 carrying `actor` (possibly empty), enveloped from this
//      server, to that link alone (LinkRegistry::send_enveloped_to_server: not on a link
//      younger than a minute, nor on one closing), then one turn of the scheduler so its
//      writer can send it before the link closes; a notice that could not go is not
//      reported;
//   3. under the desk's link change lock, retire_link with event 4 and `actor`: the
//      server and everything behind it leave the tables, the other links get the 8004,
//      the operators are told, the session is closed and the link's users are dropped.
//      A link that changed or went meanwhile (another removal won), or no local link
//      identity, is Stale with nothing changed.
//
// Parameters by value: callers spawn or store the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "links/admission/link_admission_desk.hpp"
#include "links/frames/server_publication.hpp"

namespace kestrum {

enum class DisconnectOutcome : std::uint8_t {
  UnknownServer = 0,
  NotLinked = 1,
  Disconnected = 2,
  Stale = 3,
};

struct DisconnectResult {
  DisconnectOutcome outcome = DisconnectOutcome::UnknownServer;
  std::string host; // the host found (none for UnknownServer)

  friend bool operator==(const DisconnectResult&, const DisconnectResult&) = default;
};

// `host` equals the publication's host, or its alias when that is not empty, with ASCII
// letters compared without regard to case and every other byte exactly.
[[nodiscard]] bool publication_matches_host(std::string_view host, const ServerPublication& publication);

[[nodiscard]] boost::asio::awaitable<DisconnectResult>
disconnect_linked_server(std::shared_ptr<LinkAdmissionDesk> desk, std::string host,
                         std::string actor, std::optional<std::uint16_t> port, bool notify_peer);

} // namespace kestrum
