/*
 * Settles on one share count for a user, writes it to each of the user's terminals in the channel
 * registry and then announces the user's presence to the guild. The class method is an adapter
 * that runs this only while its channel registry can be reached.
 */
#include "shares/notify/member_share_count_display.hpp"

#include <optional>
#include <string>
#include <vector>

#include "channels/registry/channel_registry.hpp"
#include "guild/guild_service.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

void member_share_count_display(const SessionRegistry& sessions, ChannelRegistry& channels,
                                const std::shared_ptr<GuildService>& guild,
                                const SessionHandle& handle, bool force, std::uint64_t count) {
  const std::vector<SessionHandle> terminals = sessions.terminal_ids_of_same_user(handle);
  const std::optional<std::string> name = sessions.username_of_session(handle);
  std::optional<std::uint64_t> shown;
  // With `force`, a given 12 and a recorded 10, a single terminal shows 12 and two terminals show
  // 10; with nothing recorded, two terminals show 12 as well.
  if (force && terminals.size() <= 1) {
    shown = count;
  } else if (const std::optional<std::uint64_t> recorded = sessions.shared_file_count(handle)) {
    shown = recorded;
  } else if (force) {
    shown = count;
  }
  if (!shown) {
    return;
  }
  for (const SessionHandle& terminal : terminals) {
    channels.set_member_share_count(terminal, *shown);
  }
  if (guild && name) {
    if (const std::optional<PresenceProfile> profile =
            sessions.presence_profile_by_name(*name)) {
      guild->announce_presence(*profile);
    }
  }
}

void ChannelShareCountDisplay::member_share_count_display(const SessionRegistry& sessions,
                                                          const std::shared_ptr<GuildService>& guild,
                                                          const SessionHandle& handle,
                                                          std::uint8_t flag, std::uint64_t count) {
  // The upgraded pointer keeps the registry alive until the call returns.
  if (const std::shared_ptr<ChannelRegistry> channels = channels_ ? channels_->upgrade() : nullptr) {
    // Needs the qualifier: the bare name would find this member, which hides the free function.
    kestrum::member_share_count_display(sessions, *channels, guild, handle, flag != 0, count);
  }
}

} // namespace kestrum
