#include "links/sync/link_sink_error.hpp"

namespace kestrum {

std::string_view error_text(LinkSinkError error) noexcept {
  switch (error) {
  case LinkSinkError::InboundSyncProjection:
    return "inbound-sync-projection";
  case LinkSinkError::InboundChannelPresence:
    return "inbound-channel-presence";
  case LinkSinkError::InboundChannelDefinition:
    return "inbound-channel-definition";
  case LinkSinkError::InboundChannelNotification:
    return "inbound-channel-notification";
  case LinkSinkError::InboundServerAlias:
    return "inbound-server-alias";
  case LinkSinkError::InboundServerAliasProjection:
    return "inbound-server-alias-projection";
  case LinkSinkError::InboundServerNameProjection:
    return "inbound-server-name-projection";
  case LinkSinkError::InboundStatsProjection:
    return "inbound-stats-projection";
  }
  return "unknown";
}

} // namespace kestrum
