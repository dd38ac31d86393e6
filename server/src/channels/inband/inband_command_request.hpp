#pragma once

// One channel line offered to the in-band command chain (inband_command_chain.hpp).

#include <string_view>

#include "async/one_shot.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// One line offered to the chain. The views and references must outlive the offer.
struct InbandCommandRequest {
  std::string_view command_line; // session code page, alias applied
  std::string_view channel;      // the channel-name field as sent (UTF-8)
  const SessionSnapshot& requester;
  SessionHandle session;
  bool utf8 = false;
  OneShotSender<SessionReplyBlocks>& reply; // a row that takes the line answers here
  std::string_view invite_alias = {};       // the live invite alias ("" when none)
};

} // namespace kestrum
