#pragma once

// ChannelRegistry: the server's live channels and their members.
//
// So far it holds what a session's end needs of it (taking the session out of every
// channel it belongs to, and delivering the departure notices that this prepares for
// the members who stay) and what the session runtime's channel text, join and part
// events call. The channel runtime implements it and extends this file in place. Every
// operation may be called from any thread; the session registry calls the first two
// under its lifecycle lock but never under its registry lock.
//
// The channel membership lock. Text delivery, join and part change or read the
// memberships under the service's channel membership lock, outside the registry's own
// lock, so that a text and a join or part of the same channel never interleave. The
// implementation takes it inside each of those operations (the callers hold no lock);
// none of them waits or awaits while holding it.
//
// The operations the runtime calls have default bodies that answer the failure their
// callers treat as "the channel service is unavailable" (LockPoisoned, or no access),
// so that fakes which implement only some of them keep compiling.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel.hpp"
#include "channels/channel_error.hpp"
#include "delivery/channel_membership_port.hpp"
#include "protocol/shared_bytes.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_handle.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {

// One channel notice already encoded for one recipient terminal.
struct ChannelNotification {
  SessionHandle recipient;
  protocol::SharedBytes frame;
};

// Notices prepared by a channel operation and delivered after its locks are released.
struct ChannelNotificationBatch {
  std::vector<ChannelNotification> notifications;
};

// What delivering one batch to the recipients' outgoing queues came to.
struct ChannelDeliveryCounts {
  std::uint64_t attempted = 0;
  std::uint64_t failed = 0; // queue_full + closed, and any other refusal
  std::uint64_t queue_full = 0;
  std::uint64_t closed = 0;

  friend bool operator==(const ChannelDeliveryCounts&, const ChannelDeliveryCounts&) = default;
};

// The result of taking a session out of all its channels.
struct ChannelDeparture {
  std::vector<std::string> channel_names; // the channels the session left
  ChannelNotificationBatch notifications; // departure notices for the remaining members
  bool incomplete = false;                // a departure notice could not be prepared
};

// ---- Channel text ----------------------------------------------------------------------

// One public channel line of a member, as the runtime hands it to the registry. Texts are
// UTF-8 (decoded leniently from the sender's code page); the views must outlive the call.
struct ChannelTextRequest {
  SessionHandle session;      // the speaking terminal
  std::string_view channel;   // the channel-name field as sent
  std::string_view text;      // the text field as sent
  std::string_view payload;   // the whole payload as sent (kept for the link relay)
  bool utf8 = false;          // the sender's code page: UTF-8 when set, else CP932
  std::size_t byte_limit = 0; // the longest text, in bytes of the sender's code page
  // The flood candidate: the sender is muzzled. The delivery: muzzled, or its consent
  // is still pending while the consent requirement is on.
  bool silenced = false;
};

// A line that counts for the chat-flood check: the channel's key (lower-case name) and
// display name, and the text cut to its longest prefix whose encoding in the sender's
// code page fits the byte limit (on a character boundary).
struct FloodCandidate {
  std::string channel_key;
  std::string display_name;
  std::string text;

  friend bool operator==(const FloodCandidate&, const FloodCandidate&) = default;
};

// What a delivered line gives the link relay: the channel's key, a copy of the payload
// as sent and the channel members' current terminals (members whose generation changed
// are left out; empty when they could not be resolved).
struct ChannelTextRelayData {
  std::string channel_key;
  std::string payload;
  std::vector<SessionHandle> member_terminals;

  friend bool operator==(const ChannelTextRelayData&, const ChannelTextRelayData&) = default;
};

// The outcome of a delivery. The numbers are the registry's status codes.
enum class ChannelTextOutcome : std::uint8_t {
  Delivered = 0,    // sent to the local members (403 channel, sender, text)
  Refused = 1,      // silenced sender, or a moderated channel's plain member
  NotDelivered = 2, // bad name, blank text or one starting with '>', no channel, not a member
};

struct ChannelTextDelivery {
  ChannelTextOutcome outcome = ChannelTextOutcome::NotDelivered;
  std::optional<ChannelTextRelayData> relay; // present when Delivered

  friend bool operator==(const ChannelTextDelivery&, const ChannelTextDelivery&) = default;
};

// ---- Join and part ---------------------------------------------------------------------

// A member as a channel shows it: what the member line and the names list carry.
struct ChannelMemberView {
  std::string nick;
  std::uint64_t level = 0; // 0 Leech .. 5 Console
  std::string client;      // client software text
  std::uint64_t shared_files = 0;
  std::uint8_t link_speed = 0;
  bool cloaked = false;
  bool utf8 = false; // the member terminal's code page

  friend bool operator==(const ChannelMemberView&, const ChannelMemberView&) = default;
};

// What the channel list's storage job found for a join or part: the channel runtime
// policy in force and the stored channel, when the channel is a registered one.
struct ChannelJobData {
  ChannelRuntimePolicy policy;
  std::optional<Channel> stored;
};

struct ChannelJoinRequest {
  SessionHandle session; // the joining terminal; notices reach it by this handle
  ChannelMemberView member;
  std::string channel; // the name as the user gave it (or from an invitation)
  ChannelJobData job;
  // With the policy checks, the per-user and total channel-count limits and the
  // channel-name rules apply; a join through an invitation is made without them.
  bool policy_checks = true;
};

struct ChannelPartRequest {
  SessionHandle session;
  std::string channel; // the name as the user gave it
  ChannelJobData job;
};

// The outcome of a join or part: the frames for the requesting terminal, the notices
// for the other members (delivered by the caller), the channel's canonical name, whether
// a membership was created (join) or removed (part), and whether the change is to be
// relayed to linked servers.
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
  bool listed_operator = false; // on the channel's stored operator list

  friend bool operator==(const ChannelMemberAccess&, const ChannelMemberAccess&) = default;
};

// Writes "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted= failed=
// queue_full= closed=" when failed is above 0, else nothing. Kinds: "channel-membership",
// "channel-public", "channel-emote", "channel-operator-emote".
void report_notification_drops(const ChannelDeliveryCounts& counts, std::string_view kind);

class ChannelRegistry;

// Delivers one batch of channel-membership notices and reports its drops.
void deliver_membership_notifications(ChannelRegistry& channels, ChannelNotificationBatch batch);

// As the session registry's departure port, the channel registry takes an ending session
// out of every channel (remove_session_from_channels) and delivers the departure notices
// as one "channel-membership" batch. As message delivery's membership port it answers a
// terminal's channels and takes departed users behind links out of the channels (until
// the live registry overrides them: memberships unreadable, departures ignored).
class ChannelRegistry : public SessionDeparture, public ChannelMembershipPort {
public:
  [[nodiscard]] std::optional<SessionDepartureResult>
  take_session_out(const SessionHandle& session) final;

  // Removes the session from every channel. An error (the channel registry's lock)
  // leaves the memberships as they were.
  [[nodiscard]] virtual std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle& session) = 0;

  // Offers each notice of the batch to its recipient's outgoing queue without waiting.
  [[nodiscard]] virtual ChannelDeliveryCounts
  deliver_channel_notification_batch(ChannelNotificationBatch batch) = 0;

  // ---- Channel text (the runtime's channel text event) ----

  // Whether the line counts for the chat-flood check, under the registry lock. None
  // (not counted): the name is not 1 to 32 bytes or holds NUL, LF or CR; the text is
  // blank once trimmed or starts with '>'; the channel or the member is missing; the
  // sender is silenced; or the channel is moderated and the sender is neither an
  // operator of it nor voiced. An error: the registry could not be read.
  [[nodiscard]] virtual std::expected<std::optional<FloodCandidate>, ChannelError>
  flood_check_candidate(const ChannelTextRequest& /*request*/) {
    return std::unexpected(ChannelError::LockPoisoned);
  }

  // Delivers the line to the channel's local members (one 403 each, in the member's
  // code page; members whose code page cannot carry it are skipped and counted in
  // "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED recipients="), under the membership lock and
  // the registry lock. The checks are those of flood_check_candidate, except that a
  // silenced sender and a moderated channel's plain member are Refused. An error: a lock
  // could not be taken; nothing was delivered.
  [[nodiscard]] virtual std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_text(const ChannelTextRequest& /*request*/) {
    return std::unexpected(ChannelError::LockPoisoned);
  }

  // ---- Join and part (the runtime's join and part events) ----

  // Enters the member into the channel under the membership lock, applying the job's
  // policy (with or without its checks, see ChannelJoinRequest). Errors 0 to 4 are
  // refusals the user is told about; 5 to 8 are failures. Nothing changed on an error.
  [[nodiscard]] virtual std::expected<ChannelMembershipChange, ChannelError>
  join_channel(const ChannelJoinRequest& /*request*/) {
    return std::unexpected(ChannelError::LockPoisoned);
  }

  // Takes the terminal out of the channel under the membership lock. A terminal that
  // was not a member is no error: the change then has `member_changed` clear.
  [[nodiscard]] virtual std::expected<ChannelMembershipChange, ChannelError>
  leave_channel(const ChannelPartRequest& /*request*/) {
    return std::unexpected(ChannelError::LockPoisoned);
  }

  // The rights of `nick` at `level` in `channel` (canonical name). Both are false unless
  // the level is exactly 1 (User); also false when the channel or the registry cannot be
  // read.
  [[nodiscard]] virtual ChannelMemberAccess member_access(std::string_view /*nick*/,
                                                          std::uint64_t /*level*/,
                                                          std::string_view /*channel*/) {
    return {};
  }

  // ---- Login activation ----

  // Activates the per-session index entry of a newly committed session, under the
  // registry lock. False when the registry could not be changed (the login is then
  // given up). A registry that keeps no per-session index has nothing to do.
  [[nodiscard]] virtual bool activate_session_index(const SessionHandle& /*session*/) {
    return true;
  }
};

} // namespace kestrum
