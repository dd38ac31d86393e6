#include "links/sync/server_routes.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kestrum {

SyncBudget sync_budget(std::uint64_t session_capacity, std::uint64_t frame_payload_limit,
                       const LinkRuntimeSettings& settings) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t unit =
      session_capacity == 0 ? 4100 : 4096 + 4 * std::min<std::uint64_t>(session_capacity, 65535);
  const std::uint64_t frames = frame_payload_limit > kMax - 4 ? kMax : frame_payload_limit + 4;
  const std::uint64_t total = frames > kMax / unit ? kMax : unit * frames;
  return SyncBudget{.unit = unit,
                    .total = total,
                    .sync_bans = settings.sync_bans,
                    .sync_registered = settings.sync_registered,
                    .sync_blocks = settings.sync_blocks};
}

std::expected<void, LinkSinkError>
apply_server_stats(NetworkUserDirectory& directory, std::int32_t server, std::int64_t link_id,
                   LinkStatisticsUpdate stats, bool create) {
  stats.reset = create;
  if (directory.update_link_stats(server, link_id, stats) != 1) {
    return std::unexpected(LinkSinkError::InboundStatsProjection);
  }
  return {};
}

std::expected<void, LinkSinkError> set_route_alias(NetworkUserDirectory& directory,
                                                   std::int32_t server, std::int64_t link_id,
                                                   std::string alias) {
  if (directory.rename_link_route(server, link_id, std::move(alias)) != 0) {
    return std::unexpected(LinkSinkError::InboundServerAliasProjection);
  }
  return {};
}

void record_route(NetworkUserDirectory& directory, std::int32_t server, std::int64_t link_id,
                  std::string name, std::string alias, std::uint32_t flags) {
  // The route's text encoding belongs to the link that carries it; a re-recorded server
  // keeps the one known. Link text is UTF-8 here (the receive side reads every link's
  // text so), and a route without an encoding would make every delivery to a user behind
  // it give up.
  const std::optional<LinkRoute> known = directory.route_for_link(server);
  directory.set_link_route(LinkRoute{.link_slot = server,
                                     .first_text = std::move(name),
                                     .second_text = std::move(alias),
                                     .link_id = link_id,
                                     .text_encoding = known ? known->text_encoding : kLinkRouteUtf8,
                                     .flags = flags});
}

bool user_on_link(const NetworkUserDirectory& directory, std::string_view nick, std::int64_t link_id) {
  return directory.present_via_link(nick, link_id) == 1;
}

} // namespace kestrum
