#pragma once

// LinkBrowseForwarder: how a local client's browse of a user behind a server link
// leaves this server (the link side fills it in, linked_commands/link_search_desk.hpp).
// The interceptor offers it every browse before the plain local start:
//   NotTaken   the target is not behind a link, or the browse cannot be forwarded (the
//              plain start answers it here)
//   EndOnly    the target's link cannot carry it now: the browse ends at once with `end`
//   Forwarded  the request went out under a browse reply plan; the answers reach the
//              requester through the plan, the interceptor answers nothing itself.
// When a terminal logs out, the browses it still waits for are withdrawn
// (withdraw_terminal_browses): they end without an answer, and whoever was asked is told.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct BrowseForwardRequest {
  SessionHandle session;
  std::string requester; // the nick as the session holds it
  UserLevel level = UserLevel::User;
  bool utf8 = true;
  std::string target; // as the client typed it
};

struct BrowseForwarding {
  enum class Kind : std::uint8_t { NotTaken, EndOnly, Forwarded };
  Kind kind = Kind::NotTaken;
  std::optional<protocol::SharedBytes> end; // the encoded 213, for EndOnly
};

class LinkBrowseForwarder {
public:
  virtual ~LinkBrowseForwarder() = default;
  [[nodiscard]] virtual BrowseForwarding forward_browse(const BrowseForwardRequest& request) = 0;
  // Ends the browses that `requester`'s terminal `session` (gone) still waits for, without
  // their end line, and tells the servers asked. This base keeps none.
  virtual void withdraw_terminal_browses(std::string_view /*requester*/, const SessionHandle& /*session*/) {}
};

} // namespace kestrum
