// Server announcements in a channel: a flood muzzle, an operator grant by a linked
// server and a linked server's channel text, one "Server" line per member in the
// member's own encoding.

#include <utility>
#include <vector>

#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_registry_reads.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using AnnouncementBatch = std::expected<std::vector<ChannelNotification>, ChannelError>;

// One member's announcement, when its encoding can carry the channel's name and the
// frame fits; `text` is already in the member's encoding.
void add_announcement(std::vector<ChannelNotification>& batch, const Channel& channel,
                      const ChannelMember& member, std::string_view text, std::size_t frame_limit) {
  // An empty result leaves out this one member; the callers go on with the rest. The frame is
  // encoded by the same member.utf8 flag the text was made for, so the channel name and the text
  // share one encoding.
  std::optional<protocol::SharedBytes> frame =
      encode_channel_server_notice(frame_limit, channel.name, text, member.utf8);
  if (frame) {
    // The entry takes the member's outbox, control and handle with it, so delivery does not have
    // to look the member up in the channel again.
    batch.push_back(
        ChannelNotification{{std::move(*frame)}, member.outbox, member.control, member.handle});
  }
}

// The batch `build(channel, shown, batch)` fills for the channel found, `shown` being how
// the channel shows `nick`; empty when there is no channel.
template <class Build>
AnnouncementBatch build_announcement(const Channel* found, std::string_view nick, bool leech,
                                     Build&& build) {
  std::vector<ChannelNotification> batch;
  if (found != nullptr) {
    batch.reserve(found->members.size());
    // The shown name is worked out once for the whole batch. In an anonymous channel every line
    // thus hides or shows the nick in the same way.
    build(*found, found->shown_member_name(nick, found->anonymous_label, leech), batch);
  }
  // An unknown channel gives an empty batch, not an error, so the announcement then succeeds with
  // nothing to deliver.
  return batch;
}

// Delivers what was built under the lock, after it.
std::expected<void, ChannelError> deliver_announcement(AnnouncementBatch batch,
                                                       std::string_view category) {
  if (!batch) {
    return std::unexpected(batch.error());
  }
  // Lines that could not be delivered are reported under the category and do not fail the call;
  // only a failed read does.
  report_notification_drops(kestrum::deliver_channel_notification_batch(std::move(*batch)),
                            category);
  return {};
}

} // namespace

std::expected<void, ChannelError> ChannelRegistry::announce_flood_muzzle(std::string_view channel,
                                                                         std::string_view nick,
                                                                         bool target_first) {
  // Members are matched by folded nick, so letter case does not matter. The nick as given is still
  // what the shown name is made from.
  const std::string folded = encoding::unicode_lowercase(nick);
  const auto build = [&](const Channel& found, const std::string& shown,
                         std::vector<ChannelNotification>& batch) {
    // Both texts are rendered once in the server's language; only the conversion to each member's
    // encoding is repeated below.
    const std::string to_members = render_protocol_text(ProtocolTextKey::FLOOD_MUZZLE_MEMBER,
                                                        language_, {{"username", shown}});
    const std::string to_target =
        render_protocol_text(ProtocolTextKey::FLOOD_MUZZLE_TARGET, language_, {});
    // The target's own entries go first, with their own wording. With members A, T, B and a second
    // terminal of T, the batch order is T, T, A, B. Without target_first, T keeps its place and
    // gets the same text as the others.
    if (target_first) {
      for (const ChannelMember& member : found.members) {
        if (member.folded_nick == folded) {
          add_announcement(batch, found, member,
                           protocol::encode_session_text(member.utf8, to_target), frame_limit_);
        }
      }
    }
    for (const ChannelMember& member : found.members) {
      // This skips exactly the entries served by the first pass, so no terminal gets two lines.
      if (!(target_first && member.folded_nick == folded)) {
        add_announcement(batch, found, member,
                         protocol::encode_session_text(member.utf8, to_members), frame_limit_);
      }
    }
  };
  const bool leech = leech_identity();
  const auto read = [&](const Channel* found) {
    return build_announcement(found, nick, leech, build);
  };
  return deliver_announcement(read_channel(channel, read), "channel-public");
}

std::expected<void, ChannelError>
ChannelRegistry::broadcast_relayed_channel_text(std::string_view channel, std::string_view text) {
  const auto build = [&](const Channel& found, const std::string& /*shown*/,
                         std::vector<ChannelNotification>& batch) {
    for (const ChannelMember& member : found.members) {
      add_announcement(batch, found, member, protocol::encode_session_text(member.utf8, text),
                       frame_limit_);
    }
  };
  // The text names no member, so the empty nick and the false leech flag only fill parameters
  // whose result the builder ignores.
  const auto read = [&](const Channel* found) { return build_announcement(found, {}, false, build); };
  return deliver_announcement(read_channel(channel, read), "channel-public");
}

std::expected<void, ChannelError>
ChannelRegistry::announce_server_operator_grant(std::string_view nick, std::string_view channel,
                                                std::string_view server_alias) {
  const std::string folded = encoding::unicode_lowercase(nick);
  const auto build = [&](const Channel& found, const std::string& shown,
                         std::vector<ChannelNotification>& batch) {
    for (const ChannelMember& member : found.members) {
      // The user granted operator gets the notice without a name, on every terminal with that
      // nick. For "Bob", entries folded to "bob" get nullopt and the others get the name as the
      // channel shows it.
      const std::optional<std::string_view> username =
          member.folded_nick == folded ? std::nullopt : std::optional<std::string_view>(shown);
      add_announcement(batch, found, member,
                       render_server_operator_notice(language_, server_alias, found.name, username,
                                                     member.utf8),
                       frame_limit_);
    }
  };
  const bool leech = leech_identity();
  const auto read = [&](const Channel* found) {
    return build_announcement(found, nick, leech, build);
  };
  return deliver_announcement(read_channel(channel, read), "channel-membership");
}

} // namespace kestrum
