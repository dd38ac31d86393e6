#include "guild/guild_query_table.hpp"

#include <limits>

namespace kestrum {
namespace {

std::uint32_t next_guild_query_id(std::uint32_t id) noexcept {
  return id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
}

} // namespace

std::optional<std::uint32_t> register_guild_query(GuildQueryTable& table, std::uint8_t kind,
                                                  GuildQuerySender sender) {
  if (table.requests.size() >= kMaxGuildQueries) {
    return std::nullopt; // `sender` is dropped here
  }
  std::uint32_t id = next_guild_query_id(table.last_id);
  while (table.requests.contains(id)) {
    id = next_guild_query_id(id);
  }
  table.last_id = id;
  table.requests.emplace(id, GuildPendingQuery{std::move(sender), kind});
  return id;
}

std::vector<std::pair<std::uint32_t, GuildQuerySender>> drain_guild_queries(GuildQueryTable& table) {
  std::vector<std::pair<std::uint32_t, GuildQuerySender>> drained;
  drained.reserve(table.requests.size());
  for (auto& [id, pending] : table.requests) {
    drained.emplace_back(id, std::move(pending.sender));
  }
  table.requests.clear();
  table.waiters.clear();
  return drained;
}

} // namespace kestrum
