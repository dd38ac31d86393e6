// The inbound sink's ban look-up for remote users (find_inbound_ban).

#include <utility>

#include "links/link_event_sinks.hpp"
#include "persistence/access/ban_store.hpp"

namespace kestrum {

// Searches the caller's ban list when one is given and the database otherwise, keeping "no ban"
// (an empty optional) apart from a look-up that could not be made (InboundBanLookup).
std::expected<std::optional<LinkBanRow>, LinkSinkError>
LinkInboundSink::find_inbound_ban(std::string_view user_name, std::string_view address,
                                  std::int64_t now,
                                  std::optional<std::span<const LinkBanRow>> bans) const {
  // An empty list still counts as given, so the database is not asked then.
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
    return std::optional<LinkBanRow>{};
  }
  // One dereference opens the expected, the other the optional; both were checked above.
  return std::optional<LinkBanRow>(applied_ban_row(std::move(**stored)));
}

} // namespace kestrum
