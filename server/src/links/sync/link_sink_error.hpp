#pragma once

// The failures of the link inbound sink's operations, each with the fixed kebab-case
// label the calling link code writes into its own line (as `error_id=`). The sink
// returns them; it logs only where an operation says so.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class LinkSinkError : std::uint8_t {
  InboundSyncProjection,         // "inbound-sync-projection"
  InboundChannelPresence,        // "inbound-channel-presence"
  InboundChannelDefinition,      // "inbound-channel-definition"
  InboundChannelNotification,    // "inbound-channel-notification"
  InboundServerAlias,            // "inbound-server-alias"
  InboundServerAliasProjection,  // "inbound-server-alias-projection"
  InboundServerNameProjection,   // "inbound-server-name-projection"
  InboundStatsProjection,        // "inbound-stats-projection"
  CollisionPreviewStale,         // "collision-preview-stale"
  CollisionPreviewInvariant,     // "collision-preview-invariant"
  LocalSessionCollisionMissing,  // "local-session-collision-missing"
  LocalSessionCleanup,           // "local-session-cleanup"
  MultiLoginAccountLookup,       // "multi-login-account-lookup"
  InboundBanLookup,              // "inbound-ban-lookup"
  InboundSyncPersistence,        // "inbound-sync-persistence"
  InboundChannelDefinitionPrepare, // "inbound-channel-definition-prepare"
  InboundChannelState,           // "inbound-channel-state"
  InboundChannelVoice,           // "inbound-channel-voice"
  LocalSessionCleanupPrepare,    // "local-session-cleanup-prepare"
};

[[nodiscard]] std::string_view error_text(LinkSinkError error) noexcept;

} // namespace kestrum
