/*
 * Sets up the guild service's defaults and keeps its identity, which construction and updates both
 * pass through the same label check. Readers get copies under a shared lock, while an update swaps
 * the value under an exclusive one.
 */
#include "guild/guild_service.hpp"

#include <mutex>

#include "protocol/guild/guild_names.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

GuildIdentity guild_identity(std::string server_name, std::string short_label) {
  if (!protocol::is_valid_server_label(short_label)) {
    short_label.clear();
  }
  return GuildIdentity{std::move(server_name), std::move(short_label)};
}

// parts_ is declared before identity_, so it is already filled when the identity is moved out of
// it; parts_.identity must not be read afterwards.
GuildService::GuildService(GuildServiceParts parts)
    : parts_(std::move(parts)),
      identity_(guild_identity(std::move(parts_.identity.server_name),
                               std::move(parts_.identity.short_label))) {
  // clock() and shutdown_signal() dereference these pointers unchecked, so neither may stay null.
  if (!parts_.clock) {
    parts_.clock = system_guild_clock();
  }
  if (!parts_.shutdown) {
    parts_.shutdown = std::make_shared<WatchValue<bool>>(false);
  }
}

void GuildService::update_identity(GuildIdentity next) {
  // Checked before the compare: an invalid label becomes empty and so equals a stored empty one,
  // leaving nothing to rebuild.
  next = guild_identity(std::move(next.server_name), std::move(next.short_label));
  {
    const std::unique_lock lock(identity_mutex_);
    if (identity_ == next) {
      return;
    }
    identity_ = std::move(next);
  }
  // Runs once the lock is released, because the rebuild reads the identity and std::shared_mutex
  // is not recursive.
  refresh_server_names();
}

std::pair<std::string, std::string> GuildService::user_offline_texts() const {
  if (parts_.user_offline_texts) {
    return parts_.user_offline_texts();
  }
  using K = ProtocolTextKey;
  return {
      std::string(lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_PREFIX, parts_.language).text()),
      std::string(lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_SUFFIX, parts_.language).text())};
}

GuildIdentity GuildService::local_identity() const {
  const std::shared_lock lock(identity_mutex_);
  return identity_;
}

} // namespace kestrum
