/*
 * Hands out query ids and keeps the open requests of a peer session: plain functions work on the
 * table, and GuildPendingQueries calls them under its mutex. Sinks are returned to the caller and
 * not called here.
 */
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
    return std::nullopt;
  }
  // Counting on from last_id, not from the lowest free id, keeps a late answer to a finished
  // request from meeting a new one until the count wraps. With last_id 4294967295 and request 1
  // open, the new id is 2. The loop ends because at most 15 ids are in use at this point.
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
  // last_id stays as it is, so ids go on counting after take_open.
  table.requests.clear();
  return drained;
}

std::optional<std::uint32_t> GuildPendingQueries::register_query(std::uint8_t kind, GuildQuerySender sender) {
  const std::lock_guard lock(mutex_);
  // The flag is read under the same lock that drain sets it under, so a request is either in the
  // drained list or refused.
  if (drained_) {
    return std::nullopt;
  }
  return register_guild_query(table_, kind, std::move(sender));
}

GuildQuerySender GuildPendingQueries::find(std::uint32_t id, std::uint8_t kind) const {
  const std::lock_guard lock(mutex_);
  const auto found = table_.requests.find(id);
  if (found == table_.requests.end() || found->second.kind != kind) {
    return nullptr;
  }
  // Returns a shared copy, so the sink stays alive for the caller even if another thread removes
  // the entry.
  return found->second.sender;
}

GuildQuerySender GuildPendingQueries::take(std::uint32_t id, std::uint8_t kind) {
  const std::lock_guard lock(mutex_);
  const auto found = table_.requests.find(id);
  if (found == table_.requests.end() || found->second.kind != kind) {
    return nullptr;
  }
  GuildQuerySender sender = std::move(found->second.sender);
  table_.requests.erase(found);
  return sender;
}

bool GuildPendingQueries::remove(std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  return table_.requests.erase(id) > 0;
}

std::vector<std::pair<std::uint32_t, GuildQuerySender>> GuildPendingQueries::drain() {
  const std::lock_guard lock(mutex_);
  drained_ = true;
  return drain_guild_queries(table_);
}

std::vector<std::pair<std::uint32_t, GuildQuerySender>> GuildPendingQueries::take_open() {
  const std::lock_guard lock(mutex_);
  return drain_guild_queries(table_);
}

std::size_t GuildPendingQueries::open() const {
  const std::lock_guard lock(mutex_);
  return table_.requests.size();
}

} // namespace kestrum
