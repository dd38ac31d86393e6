#pragma once

// The answers of the channel registry's reads (channel_registry.hpp): copies taken under
// the registry's lock, owned by the caller and referring to nothing in the registry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_default_topic.hpp"
#include "channels/registry/channel_notification_delivery.hpp"

namespace kestrum {

// A nick's standing in one channel.
struct MemberStatus {
  bool is_member = false;           // a local member has the nick (Unicode lower-cased)
  bool has_operator_rights = false; // Channel::has_operator_rights for the nick and level

  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

// What the channel-list runtime and the channel notices read of a channel for a member.
struct MemberChannelView {
  std::uint64_t min_level = 1;
  std::string name;
  std::vector<std::string> voices;
  bool locally_defined = false;
  bool moderated = false; // the MODERATED bit
  bool has_operator_rights = false;

  friend bool operator==(const MemberChannelView&, const MemberChannelView&) = default;
};

// What a request for a channel's ban list reads.
struct OperatorChannelView {
  std::string name;
  std::vector<std::string> bans;
  bool locally_defined = false;

  friend bool operator==(const OperatorChannelView&, const OperatorChannelView&) = default;
};

// A channel that may be named to guild peers: neither private nor anonymous.
struct PublicChannel {
  std::string key;
  std::string name;
  std::string topic;

  friend bool operator==(const PublicChannel&, const PublicChannel&) = default;
};

// One channel of a listing page: its settings and lists, with its message of the day,
// the private and anonymous marks and the member count (Channel::member_count).
struct ChannelSummary : ChannelSnapshot {
  std::string motd;
  bool is_private = false;
  bool anonymous = false;
  std::uint64_t member_count = 0;

  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

// One page of the channel listing, in key order.
struct ChannelPage {
  std::vector<ChannelSummary> summaries;
  std::optional<std::string> next_cursor; // the last summary's name, when more follow
  std::uint64_t total = 0;                // channels in the registry
  std::uint64_t revision = 0;             // the registry's change counter at the time

  friend bool operator==(const ChannelPage&, const ChannelPage&) = default;
};

// Where an administration listing continues: the revision text of the page before and
// the name of the last channel it showed.
struct ChannelPageCursor {
  std::string revision;
  std::string name;
};

// A page for the administration: the summaries, the revision as decimal text, the next
// cursor's name and the number of channels.
struct AdminChannelPage {
  std::vector<ChannelSummary> items;
  std::string revision;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
};

// Why an administration page could not be listed: the registry refused (code 0, with its
// error) or the cursor's revision is no longer current (code 1).
struct ChannelPageError {
  enum class Kind : std::uint8_t { Registry = 0, StaleCursor = 1 };
  Kind kind = Kind::Registry;
  ChannelError error = ChannelError::InvalidChannel; // for Registry

  friend bool operator==(const ChannelPageError&, const ChannelPageError&) = default;
};

// What the guild sends its peers about a shared channel.
struct GuildChannelSnapshot {
  std::string name;
  std::string topic;
  std::vector<MemberLine> members;

  friend bool operator==(const GuildChannelSnapshot&, const GuildChannelSnapshot&) = default;
};

// One channel of the channel lists, as list_entries copies it.
struct ChannelListEntry {
  std::string name;
  std::string topic;
  std::uint64_t min_level = 1;
  std::uint64_t member_count = 0; // Channel::member_count
  std::uint16_t member_limit = kDefaultChannelMemberLimit;
  bool is_private = false;

  friend bool operator==(const ChannelListEntry&, const ChannelListEntry&) = default;
};

// One distinct local member of a channel record (channel_records).
struct ChannelRecordMember {
  std::uint64_t level = 0;
  std::string nick;
  std::string shown_name;
  // Below Moderator: on the operator list; clear for Moderators and above.
  bool operator_listed = false;
  // Below Moderator in a moderated channel: on the voice list; clear otherwise.
  bool voiced = false;

  friend bool operator==(const ChannelRecordMember&, const ChannelRecordMember&) = default;
};

// A whole channel with its local members, as channel_records copies it (what a channel
// sync towards linked servers sends).
struct ChannelRecord {
  std::uint64_t min_level = 1;
  std::string name;
  std::string topic;
  std::vector<ChannelRecordMember> members;
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  std::vector<LinkedChannelMember> linked_members;
  std::uint64_t member_count = 0;
  std::uint64_t modes = 0;
  std::optional<std::string> anonymous_label; // only for an anonymous channel
  std::uint16_t member_limit = kDefaultChannelMemberLimit;
  bool registered = false;
  bool is_private = false;

  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

// One line of a channel's member list (825): the member as the channel shows it.
struct ChannelNamesLine {
  std::string shown_name;
  std::uint64_t shared_files = 0; // 0 in an anonymous channel
  std::uint8_t link_type = 0;
  // The local member's terminal, whose live file count the list may show instead of the
  // one taken at its join; none for a member on a linked server or guild peer, and in an
  // anonymous channel (whose lines show 0 files).
  std::optional<SessionHandle> session{};

  friend bool operator==(const ChannelNamesLine&, const ChannelNamesLine&) = default;
};

// A channel's member list for one requester (names_view).
struct ChannelNamesView {
  std::string name;
  std::vector<ChannelNamesLine> lines;

  friend bool operator==(const ChannelNamesView&, const ChannelNamesView&) = default;
};

// A topic stored by replace_topic: the channel's display name and a 410 for every local
// member whose encoding can carry it.
struct TopicChange {
  std::string name;
  ChannelNotificationBatch notifications;
};

} // namespace kestrum
