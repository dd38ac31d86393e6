// The inbound sink's ban look-up for remote users (slot 1).

#include <utility>

#include "links/link_event_sinks.hpp"
#include "persistence/ban_store.hpp"

namespace kestrum {

std::expected<std::optional<BanMatch>, LinkSinkError>
LinkInboundSink::find_inbound_ban(std::string_view user_name, std::string_view address,
                                  std::int64_t now,
                                  std::optional<std::span<const BanSnapshotRecord>> bans) const {
  if (bans) {
    return find_matching_ban(*bans, user_name, address, now);
  }
  if (!handles_.database) {
    return std::unexpected(LinkSinkError::InboundBanLookup);
  }
  auto stored = match_active_ban(*handles_.database, user_name, address, now);
  if (!stored) {
    return std::unexpected(LinkSinkError::InboundBanLookup);
  }
  if (!stored->has_value()) {
    return std::optional<BanMatch>{};
  }
  BanRecord& ban = **stored;
  return std::optional<BanMatch>(BanMatch{
      .user_mask = ban.user_mask.empty() ? "*" : std::move(ban.user_mask),
      .address_mask = ban.address_mask.empty() ? "*" : std::move(ban.address_mask),
      .expires_at = ban.expires_at,
      .admin = ban.admin.empty() ? "?" : std::move(ban.admin),
      .id = std::move(ban.id),
      .reason = ban.reason.empty() ? "n/a" : std::move(ban.reason),
      .banned_at = ban.banned_at,
      .last_attempt = ban.last_attempt,
      .using_value = std::move(ban.using_value),
      .tries = ban.tries,
  });
}

} // namespace kestrum
