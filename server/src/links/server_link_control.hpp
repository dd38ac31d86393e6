#pragma once

// ServerLinkControl: the link supervisor's control handle, through which operators link
// to a stored server, disconnect or kill a linked server, and remove a server from the
// stored link list. The supervisor installs it in the runtime's slot while the server
// links run (SessionRuntime::server_link_control, held weakly); the server-control
// events (links/server_control_events.hpp) take a strong reference for one call.
//
// Each operation takes the host name as the operator typed it (decoded text) and answers
// one of its outcomes; the numbers are the order the events read them in. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

enum class LinkRequestOutcome : std::uint8_t {
  Requested = 0,
  AlreadyLinked = 1,
  NoSuchServer = 2,
  Unavailable = 3,
};

// Operators get one answer for Refused and Failed.
enum class LinkDropOutcome : std::uint8_t {
  NoSuchServer = 0,
  Refused = 1, // configured, but not linked now
  Done = 2,
  Failed = 3, // linked, but the link could not be closed
};

struct LinkDropResult {
  LinkDropOutcome outcome = LinkDropOutcome::NoSuchServer;
  // Done: the name of the server whose link was closed; Failed: what kept it open, as
  // the link layer words it (it may hold any byte a host name held). Empty otherwise.
  std::string text;

  friend bool operator==(const LinkDropResult&, const LinkDropResult&) = default;
};

enum class LinkRemoveOutcome : std::uint8_t {
  Removed = 0,
  NoSuchServer = 1, // no stored server of that name, or it could not be looked up
  Refused = 2,      // still on the network, or still linked or being linked
  RefusedOther = 3, // the stored row could not be deleted; nothing was forgotten for good
};

class ServerLinkControl {
public:
  virtual ~ServerLinkControl() = default;
  [[nodiscard]] virtual boost::asio::awaitable<LinkRequestOutcome>
  request_link(std::string host_name) = 0;
  // `disconnect`: true disconnects the linked server (telling it that `actor` asked),
  // false kills it (the peer is not told). With `port`, only a server on that port
  // counts. The caller tells the operators.
  [[nodiscard]] virtual boost::asio::awaitable<LinkDropResult>
  disconnect_or_kill(std::string host_name, bool disconnect, std::string actor,
                     std::optional<std::uint16_t> port) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<LinkRemoveOutcome>
  remove_server(std::string host_name) = 0;
};

} // namespace kestrum
