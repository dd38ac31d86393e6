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
  case LinkSinkError::CollisionPreviewStale:
    return "collision-preview-stale";
  case LinkSinkError::CollisionPreviewInvariant:
    return "collision-preview-invariant";
  case LinkSinkError::LocalSessionCollisionMissing:
    return "local-session-collision-missing";
  case LinkSinkError::LocalSessionCleanup:
    return "local-session-cleanup";
  case LinkSinkError::MultiLoginAccountLookup:
    return "multi-login-account-lookup";
  case LinkSinkError::InboundBanLookup:
    return "inbound-ban-lookup";
  case LinkSinkError::InboundSyncPersistence:
    return "inbound-sync-persistence";
  case LinkSinkError::InboundChannelDefinitionPrepare:
    return "inbound-channel-definition-prepare";
  case LinkSinkError::InboundChannelState:
    return "inbound-channel-state";
  case LinkSinkError::InboundChannelVoice:
    return "inbound-channel-voice";
  case LinkSinkError::LocalSessionCleanupPrepare:
    return "local-session-cleanup-prepare";
  }
  return "unknown";
}

} // namespace kestrum
