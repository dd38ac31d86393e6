#pragma once

// The live channel registry as the guild shares channels with its peers
// (guild/guild_channel_services.hpp): which channels are shared, who of the guild sits
// in them, the notices and lines of guild members for the local members, and the name
// and topic an invitation shows, and who sits in a channel over classic links (as the
// user directory shows them). The service start installs one into the guild service.
// Thread-safe: each call is one short step of the registry's own lock, and the
// directory's lock after it, never both at once.

#include <functional>
#include <memory>

#include "channels/registry/channel_registry.hpp"
#include "guild/guild_channel_services.hpp"

namespace kestrum {

class GuildChannelBridge final : public GuildChannelServices {
public:
  // `directory` null: the channel's linked members cannot be read. `rules` answers the
  // channel settings a guild member's line is held to, read for each line (so a limit
  // saved while the server runs holds for the next one); null: the defaults.
  GuildChannelBridge(std::shared_ptr<ChannelRegistry> channels, std::shared_ptr<const UserDirectory> directory,
                     std::function<RelayedLineRules()> rules = {})
      : channels_(std::move(channels)), directory_(std::move(directory)), rules_(std::move(rules)) {}

  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  visible_channel_name(std::string_view channel) const override;
  [[nodiscard]] bool is_guild_member(std::string_view peer, std::string_view nick,
                                     std::string_view channel) const override;
  [[nodiscard]] MembershipChange apply_guild_membership(std::string_view nick, std::string_view peer,
                                                        std::string_view channel, bool joining) override;
  bool notify_membership(const GuildChannelNotice& notice) override;
  bool send_channel_text(const GuildChannelLine& line) override;
  [[nodiscard]] std::vector<std::string> channels_of_user(std::string_view nick,
                                                          std::string_view peer) const override;
  [[nodiscard]] InviteLookup invite_channel(std::string_view channel) const override;
  [[nodiscard]] std::vector<GuildSharedChannel> shared_channels() const override;
  [[nodiscard]] std::optional<std::vector<NetworkUserView>>
  channel_member_views(std::string_view channel) const override;

private:
  std::shared_ptr<ChannelRegistry> channels_;
  std::shared_ptr<const UserDirectory> directory_;
  std::function<RelayedLineRules()> rules_;
};

} // namespace kestrum
