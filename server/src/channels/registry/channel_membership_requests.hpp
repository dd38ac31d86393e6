#pragma once

// What a channel join or part hands the channel registry and what it answers
// (ChannelRegistry::join_channel and leave_channel, channel_registry.hpp; the callers
// reach them through channel_membership_view.hpp). Plain values: a request holds copies
// of what it names, and an answer refers to nothing in the registry.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/registered_channel_snapshot.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

// What the channel list's storage job found for a join or part: the channel runtime
// policy in force and the registered channel definitions with their revision (null:
// nothing to install; an incomplete set carries the revision alone).
struct ChannelJobData {
  ChannelRuntimePolicy policy;
  std::shared_ptr<const RegisteredChannelSnapshot> registered;
};

struct ChannelJoinRequest {
  SessionHandle session; // the joining terminal; `member.handle` is taken from it
  ChannelMember member;  // built from the session's snapshot (channel_member_of)
  std::string channel;   // the name as the user gave it (or from an invitation)
  ChannelJobData job;
  // Set for a join the user asked for: a channel that does not exist may be created
  // (under the policy), and the per-user channel count applies. Clear for a join through
  // an invitation: it never creates a channel and skips the per-user count; the member
  // limit applies all the same.
  bool policy_checks = true;
  // With policy_checks: a new channel's name that does not begin with "#" gets one.
  bool hash_prefix = false;
  // For joiners of level 2 or more with operator rights: whether they, and the channel's
  // other operators, are told that the joiner was set as operator (Leeches and Users with
  // rights always are).
  bool announce_operator = false;
  // Names the server in the operator notices: its display name (announced_server_name).
  std::string server_alias;
};

struct ChannelPartRequest {
  SessionHandle session;
  std::string channel; // the name as the user gave it
  ChannelJobData job;
};

// The outcome of a join or part: the frames for the requesting terminal, the notices
// for the other members (delivered by the caller), the channel's display name, whether
// a membership was created (join) or removed (part), and whether the change is to be
// relayed to linked servers (the user's first terminal in the channel).
struct ChannelMembershipChange {
  std::vector<protocol::SharedBytes> frames;
  ChannelNotificationBatch notifications;
  std::optional<std::string> canonical_name;
  bool member_changed = false;
  bool link_relay = false;
};

// A joiner's rights in a channel, as the link broadcast of a join reports them.
struct ChannelMemberAccess {
  bool operator_rights = false; // a member with operator rights
  bool listed_operator = false; // on the channel's operator list

  friend bool operator==(const ChannelMemberAccess&, const ChannelMemberAccess&) = default;
};

} // namespace kestrum
