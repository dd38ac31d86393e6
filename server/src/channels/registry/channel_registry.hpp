#pragma once

// ChannelRegistry: the live table of every channel on this server
// (channels/records/channel.hpp holds the channel record and its rules), an index of the
// channels each logged-in session has joined, and every operation on them: a session's
// registration at login and its departure at the end, the join, the installation of the
// registered channels, the reads of members, settings and listings, and the snapshots
// other subsystems send on.
//
// One lock. A single mutex guards the whole table. Every operation holds it from its
// first read to its last write and builds under it every frame that depends on channel
// state, so a member list, a topic and the joiner's own registration are one consistent
// picture. Operations return the frames for the requester and the notifications for
// other members (ChannelNotification, registry/channel_notification_delivery.hpp); the
// caller delivers them after the call, and delivery never waits. The lock is a
// std::mutex: a holder that throws releases it, so it is never "poisoned" and no
// operation answers LockPoisoned. Inside it the registry only takes the short read locks
// of its user-directory and guild cells; the guild's hand-over of channel members always
// runs after the lock is released. Every operation may be called from any thread.
//
// Channel keys and names. Operations given a channel name check the key rule first (1 to
// 32 bytes, no NUL, LF or CR; channels/records/channel.hpp), before the lock is taken.
// An operation that changes channels answers InvalidChannel for a name that breaks it;
// a read of one channel (read_channel) sees no channel by such a name, as by any other
// name no channel has, so every command answers it as a channel that is not there (the
// link-side read is_defined_by_link answers Encoding). Names in answers are display
// names, as the channel was first named.
//
// Revision. `current_revision` counts changes to memberships and to the set of channels
// (every join, every installation of definitions, topic and mode changes); listings report
// it so a reader can tell whether the registry changed between two pages. Share-count
// updates leave it as it is.
//
// Text. Every default text the registry renders (default topic and MOTD, anonymous
// label, operator notices, log lines) is in the server's protocol language given at
// construction, never the recipient's.
//
// The runtime's event hooks (the departure port, text delivery, join, part, access and
// the session index) are virtual so that event tests can substitute fakes.
//
// New questions. A new query goes into a narrow view for its caller's purpose, a small
// header the caller includes instead of this one, over the registry's own operations
// (the model: channel_membership_view.hpp, what a join and a part ask), not onto it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/records/channel_snapshot.hpp"
#include "channels/records/linked_channel_state.hpp"
#include "channels/records/registered_channel_snapshot.hpp"
#include "channels/registry/channel_log_lines.hpp"
#include "channels/registry/channel_membership_requests.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "channels/registry/channel_registry_lock.hpp"
#include "channels/registry/channel_registry_state.hpp"
#include "channels/registry/channel_registry_views.hpp"
#include "channels/registry/channel_text_frames.hpp"
#include "delivery/directory/channel_membership_port.hpp"
#include "guild/guild_channel_peers.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_handle.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct GuildChannelLine;
class ChannelLogWriter;
class UserDirectory;

// The result of taking a session out of all its channels.
struct ChannelDeparture {
  std::vector<std::string> channel_names; // channels where the user has no terminal left
  ChannelNotificationBatch notifications; // departure notices for the remaining members
  bool incomplete = false;                // a departure notice could not be encoded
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
  bool rich_text = false; // emotes only: "{\rtf" is allowed
  // Members' lines only: each other event loop that holds at least this many members
  // of the channel fills them itself from a part of the line (channels/registry/
  // channel_remote_line.hpp). 0: every member is filled under the lock.
  std::size_t loop_part_threshold = 0;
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

// What a delivered line gives the link relay: the channel's key and a copy of the
// payload as sent.
struct ChannelTextRelayData {
  std::string channel_key;
  std::string payload;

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
  // Of a Delivered line, the members whose copy was dropped: none could be framed in
  // their encoding under the frame limit, or their outbox refused it. The members that
  // other loops fill (`loop_part_threshold`) are not counted.
  std::uint64_t dropped = 0;

  friend bool operator==(const ChannelTextDelivery&, const ChannelTextDelivery&) = default;
};

// What a line from beyond this server (a linked server, a guild peer) is held to here: this
// server's channel settings as they are when the line arrives, as for a local member.
struct RelayedLineRules {
  std::size_t byte_limit = 8192; // the channel message byte limit in force
  bool rich_text = false;        // emotes only: "{\rtf" is allowed
};

// A line a member on a linked server said, as its server relayed it: the sender as the
// directory holds it (nick, level, cloak) with the link its entry came through, and the
// fields of the relayed 402 or 824 in UTF-8 (an emote's text keeps its quotes).
struct LinkedChannelTextRequest {
  std::string_view nick;
  std::int64_t link_id = 0;
  std::uint64_t level = 1;
  bool cloaked = false;
  std::string_view channel;
  std::string_view text;
  bool emote = false;
  bool utf8 = false; // the link's code page: the byte limit counts the text's bytes in it
  RelayedLineRules rules;
};

// An operator message: the channel wallop (10208) or the operator emote (8118), from a
// local client or a linked server. Texts are UTF-8; the views must outlive the call.
struct OperatorMessageRequest {
  std::string_view nick;
  std::uint64_t level = 1;
  bool cloaked = false;
  std::string_view channel;
  std::string_view text;
  bool emote_form = false; // 8118; clear: the wallop
  bool style = false;      // the operator say style: the 404 line forms
  bool from_link = false;  // names the skip line "KESTRUM_LINK_CHANNEL_TEXT_ENCODING_SKIPPED"
};

// The outcome of an operator message. The numbers are the registry's status codes.
enum class OperatorMessageOutcome : std::uint8_t {
  Delivered = 0,     // sent to the channel's members with operator rights
  NoSuchChannel = 1, // a bad channel name or no such channel
  NotOperator = 2,   // the sender has no operator rights in the channel
  NoLetters = 3,     // emote form: no character of the text has a case
};

// ---- Moderation -------------------------------------------------------------------

// One name of an operator-list edit: the name as given (UTF-8), whether its user-name
// check is skipped, and the do-not-change mark (the name is reported, never changed).
struct OperatorEditTarget {
  std::string name;
  bool skip_name_check = false;
  bool keep = false;
};

// Outcome codes of an operator-list edit, one per target (or one for the whole edit).
enum class OperatorEditOutcome : std::uint8_t {
  Applied = 0,
  NoSuchChannel = 1,
  PermissionDenied = 2,
  AlreadyListed = 3,
  NotListed = 4,
  Unchangeable = 5,
  InvalidName = 6,
  NotApplicable = 7, // the channel's minimum level is Moderator or higher
};

// What edit_operators answers: the outcomes, the operator list after the edit, the
// channel's display name (none for an absent channel), whether the list differs from
// the one before and whether the channel is locally defined.
struct OperatorListEdit {
  std::vector<OperatorEditOutcome> outcomes;
  std::vector<std::string> operators;
  std::optional<std::string> name;
  bool changed = false;
  bool registered = false;
};

// What the operator grant reads of a channel for one nick: the display name, whether the
// channel is locally defined, whether a local member has the nick, the nick's operator
// rights (Channel::has_operator_rights) and whether the channel is MODERATED.
struct OperatorAccess {
  std::string name;
  bool locally_defined = false;
  bool is_member = false;
  bool has_operator_rights = false;
  bool moderated = false;

  friend bool operator==(const OperatorAccess&, const OperatorAccess&) = default;
};

// One locally defined channel's voice list, for storing it again.
struct ChannelVoiceListCopy {
  std::string name;
  std::vector<std::string> voices;

  friend bool operator==(const ChannelVoiceListCopy&, const ChannelVoiceListCopy&) = default;
};

// What a clear or drop of a channel did: its display name, the nick of every member
// that was the user's last local entry (in member order) and the notices for the
// removed terminals (401) and the members still present at each departure (407).
struct ChannelEviction {
  std::string channel_name;
  std::vector<std::string> departed_nicks;
  ChannelNotificationBatch notifications;
  // The eviction stopped part-way at a frame that could not be encoded (Encoding):
  // the members removed before stay removed and the notices built are kept.
  bool stopped = false;
};

// A user whose visibility changes, as the notice-only projections take it.
struct CloakedUser {
  std::string nick;
  std::uint64_t shared_files = 0;
  bool cloaked = false;
  std::uint8_t link_type = 0;
};

class ChannelRegistry;
class PreparedChannelCreation;

// The answer of prepare_registered_channel when a channel of that name exists already:
// its display name.
struct ExistingChannel {
  std::string name;
};
using RegisteredChannelPreparation = std::variant<PreparedChannelCreation, ExistingChannel>;

// Delivers one batch of channel-membership notices and reports its drops.
void deliver_membership_notifications(ChannelRegistry& channels, ChannelNotificationBatch batch);

// As the session registry's departure port, the channel registry takes an ending session
// out of every channel (remove_session_from_channels) and delivers the departure notices
// as one "channel-membership" batch. As message delivery's membership port it answers a
// terminal's channels (memberships_of_session), and users behind links that the user
// directory removed leave their channels through depart_linked_users.
class ChannelRegistry : public SessionDeparture, public ChannelMembershipPort {
public:
  // An empty registry whose frames hold at most `frame_limit` payload bytes and whose
  // texts are in `language`. The anonymous-Leech identity switch starts on (a cell of its
  // own, which the channel policy control is then built over); no channel log, user
  // directory or guild until installed.
  explicit ChannelRegistry(std::uint64_t frame_limit = protocol::kWireMaxPayload,
                           ProtocolLanguage language = ProtocolLanguage::Japanese);
  ChannelRegistry(const ChannelRegistry&) = delete;
  ChannelRegistry& operator=(const ChannelRegistry&) = delete;

  // ---- Installed parts ----

  // The channel log writer that join and departure lines go to; null: none.
  void install_channel_log(std::shared_ptr<const ChannelLogWriter> writer);
  // The user directory through which members on linked servers are listed to joiners.
  void install_user_directory(std::shared_ptr<const UserDirectory> directory);
  // The guild, held weakly: guild members are listed through it and handed back to it.
  // Replaces an earlier one.
  void install_guild(std::weak_ptr<GuildChannelPeers> guild);
  // The draw of anonymous number starts (random_anonymous_start unless replaced).
  void set_anonymous_number_draw(AnonymousNumberDraw draw);

  // The anonymous-Leech identity switch this registry reads (never null).
  [[nodiscard]] const AnonymousLeechIdentityCell& anonymous_leech_identity_cell() const noexcept {
    return leech_identity_;
  }
  // The lock that serialises the channel clear job and the channel list's drop of a
  // channel; taken before any registry operation, never while one runs.
  [[nodiscard]] std::mutex& command_lock() noexcept { return command_lock_; }
  [[nodiscard]] std::uint64_t frame_limit() const noexcept { return frame_limit_; }
  [[nodiscard]] ProtocolLanguage language() const noexcept { return language_; }

  // ---- Sessions ----

  // The session departure port: takes an ending session out of every channel
  // (remove_session_from_channels) and delivers the departure notices as one
  // "channel-membership" batch.
  [[nodiscard]] std::optional<SessionDepartureResult>
  take_session_out(const SessionHandle& session) final;

  // Gives a newly logged-in session its (empty) entry in the per-session index; an
  // existing entry stays as it is. A session without one cannot join. This registry
  // always answers true.
  [[nodiscard]] virtual bool activate_session_index(const SessionHandle& session);

  // Takes an ending session out of every channel it joined and drops its index entry.
  // Members who stay get a 407 (only Moderators and above for a cloaked user), unless
  // the user is still in the channel through another terminal or a linked server; a
  // 407 a member's encoding cannot carry is skipped and marks the departure incomplete.
  // The channel log gets a "left" line where the user is gone altogether; emptied
  // channels that are not registered go away. Never fails here.
  [[nodiscard]] virtual std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle& session);

  // Offers each notice of the batch to its recipient's outgoing queue without waiting
  // (deliver_channel_notification_batch).
  [[nodiscard]] virtual ChannelDeliveryCounts
  deliver_channel_notification_batch(ChannelNotificationBatch batch);

  // ---- Channel text (the runtime's channel text event) ----

  // Whether the line counts for the chat-flood check, under the registry lock. None
  // (not counted): the name is not 1 to 32 bytes or holds NUL, LF or CR; the text is
  // blank once trimmed or starts with '>'; the channel or the member is missing; the
  // sender is silenced; or the channel is moderated and the sender is neither an
  // operator of it nor voiced. An error: the registry could not be read.
  [[nodiscard]] virtual std::expected<std::optional<FloodCandidate>, ChannelError>
  flood_check_candidate(const ChannelTextRequest& request);

  // Delivers the line to the channel's local members (one 403 each, in the member's
  // code page; members whose code page cannot carry it are skipped and counted in
  // "KESTRUM_CHANNEL_TEXT_ENCODING_SKIPPED recipients="), under the registry lock. The
  // checks are those of flood_check_candidate, except that a silenced sender and a
  // moderated channel's plain member are Refused. An error: nothing was delivered.
  [[nodiscard]] virtual std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_text(const ChannelTextRequest& request);

  // Delivers a member's emote (824 channel, sender, text, the text's quotes kept) to
  // every local member, the sender included, under the registry lock; skipped
  // recipients are counted as for public text and the line goes to the channel log. In
  // order: a silenced sender is Refused (before anything else); a bad channel name, a
  // text shorter than 3 bytes, a missing channel or member, or "{\rtf" in the text while
  // `request.rich_text` is clear, NotDelivered. Moderation does not apply to emotes, nor
  // do the blank and ">" rules. An error: nothing was delivered.
  [[nodiscard]] virtual std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_emote(const ChannelTextRequest& request);

  // Delivers a linked member's line to every local member (one 403 or 824 each, in the
  // member's code page), under the registry lock; the sender must be a linked member of
  // the channel through `link_id` (nick compared after Unicode lower-casing). The rules
  // of local members hold: blank or '>' public text and short emotes are NotDelivered,
  // as is an emote holding "{\rtf" while `rules.rich_text` is clear; public text in a
  // moderated channel needs operator rights or a voice (Refused). The text is cut to
  // `rules.byte_limit` bytes of the link's code page, as a local line is. The membership
  // and moderation checks are this server's own: a link cannot speak in a channel for a
  // user it does not hold there, nor past a moderation this server's members live under.
  // The linked server delivered the line to its own members; no link relay is prepared.
  [[nodiscard]] virtual std::expected<ChannelTextOutcome, ChannelError>
  deliver_linked_member_text(const LinkedChannelTextRequest& request);

  // Delivers a guild member's line to every local member (one 403, or 824 for an
  // emote, whose text goes out in double quotes), under the registry lock; the sender
  // must be a guild member of the channel (`peer` exact, `nick` compared after Unicode
  // lower-casing) and is shown by `shown_name`. This server's text rules hold as for a
  // linked line: public text blank once trimmed and emotes (quotes included) shorter than
  // 3 bytes or holding "{\rtf" without `rules.rich_text` are NotDelivered, and the text
  // (an emote's with its quotes) is cut to `rules.byte_limit` UTF-8 bytes.
  [[nodiscard]] virtual std::expected<ChannelTextOutcome, ChannelError>
  deliver_guild_member_text(const GuildChannelLine& line, const RelayedLineRules& rules);

  // The emote's preparation, under the registry lock: the channel and the text cut to
  // the byte limit when deliver_member_emote would deliver it now (the silenced flag is
  // not looked at: the caller answers a silenced sender through the delivery); none
  // otherwise.
  [[nodiscard]] virtual std::expected<std::optional<FloodCandidate>, ChannelError>
  emote_flood_candidate(const ChannelTextRequest& request);

  // Sends an operator message to the members with operator rights (by their own nick
  // and level), in member order, under the registry lock. The sender need not be a
  // member. Label: "Cloaked/" before the nick of a cloaked sender, and "ops/" before that
  // unless the style is set and the message is a wallop. Frames: wallop 403 (or with the
  // style the 404 line `label [ops/channel]: text`), emote form 824 (or with the style the
  // 404 line `channel label text`). The text is neither cut nor checked for rich text;
  // the log line names "Operator" for a cloaked sender. Skipped recipients are counted
  // in one line after the delivery. NoLetters is decided before the lock is taken.
  [[nodiscard]] virtual std::expected<OperatorMessageOutcome, ChannelError>
  send_operator_message(const OperatorMessageRequest& request);

  // ---- Server announcements in a channel ----
  //
  // Both tell every local member of `channel` something in one 403 from "Server" in the
  // channel: the channel's display name written strictly in the member's encoding (a
  // member that cannot read it is left out without a count), the text in the
  // registry's language written leniently. Frames are built under the lock and delivered
  // after it (one "channel-public" or "channel-membership" batch). A channel that does
  // not exist, or a name no channel can bear, is success with nothing sent.

  // The server muzzled `nick` for flooding: "Server muzzled {username} for flooding",
  // the user shown as the channel shows it (its anonymous label when the channel does
  // not know the nick), to every member in member order. With `target_first` (the
  // server's own flood handling; a linked server's announcement clears it) the muzzled
  // user's own terminals come first and read "You are muzzled by server because of
  // flooding" instead.
  [[nodiscard]] std::expected<void, ChannelError>
  announce_flood_muzzle(std::string_view channel, std::string_view nick, bool target_first);

  // Channel text a linked server floods (8028): every member reads `text` as a
  // "Server" line in the channel, written leniently in its own encoding.
  [[nodiscard]] std::expected<void, ChannelError>
  broadcast_relayed_channel_text(std::string_view channel, std::string_view text);

  // The linked server `server_alias` made `nick` an operator of `channel`: the new
  // operator's terminals read "{server_alias} set you as operator on channel {channel}."
  // from "Server", every other member "{server_alias} set {username} as operator on
  // channel {channel}.", in member order.
  [[nodiscard]] std::expected<void, ChannelError>
  announce_server_operator_grant(std::string_view nick, std::string_view channel,
                                 std::string_view server_alias);

  // ---- Join and part (the runtime's join and part events) ----

  // Puts the session into the channel (creating it under the policy), installing the
  // job's registered definitions first. Checks, in order, each ending the join with its
  // code: the name (InvalidChannel); the installation's own failure; for a new channel
  // under policy_checks the name completed with "#" (hash_prefix) must pass the name
  // rule and be representable in CP932 (InvalidChannel); a display name of "#" alone
  // (InvalidChannel); the session's index entry (StaleSession). A session already in the
  // channel succeeds with nothing changed (member_changed clear, no frames). Existing
  // channel: level below min_level, or a Leech or User the bans bar (PermissionDenied);
  // operator rights skip the rest; unless the user is already present or limit-exempt,
  // a full channel (the member limit, lowered to the policy's anonymous cap in an
  // anonymous channel) is ChannelFull; with policy_checks, the per-user count
  // (TooManyChannels). New channel: without policy_checks, or for a Leech or User while
  // creation is off, DynamicCreateDenied; the total channel count, and for a Leech or
  // User the per-user count, TooManyChannels. Channel ids exhausted: Storage.
  // The joiner gets 405, a 408 per other member (cloaked ones only for Moderators and
  // above; members on linked servers and guild peers included), its own 408, 409, the
  // 410 topic, the MOTD as "Server" emotes, and the operator notice when it applies; the
  // members get 406 (and the operator notice) unless the user was already present. A
  // frame that cannot be encoded for the joiner or a member ends the join with Encoding
  // (an anonymous number already assigned stays). Nothing else changes on an error.
  [[nodiscard]] virtual std::expected<ChannelMembershipChange, ChannelError>
  join_channel(const ChannelJoinRequest& request);

  // Takes the terminal out of the channel. A terminal that was not a member is no error:
  // the change then has `member_changed` clear.
  // The job's registered definitions are installed first (their failure is the error).
  // The terminal gets 401; unless the user stays in the channel through another
  // terminal or a linked server, the members get 407 (only Moderators and above for a
  // cloaked user) and the channel log a "left" line. A part always takes the member out:
  // a member whose 407 cannot be encoded is skipped with one
  // "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED part-notice" line; only a 401 the terminal's
  // encoding cannot carry is Encoding, and then nothing changed. An emptied channel that
  // is not registered goes away. `link_relay` is set when no other local terminal of the
  // user remains in the channel.
  [[nodiscard]] virtual std::expected<ChannelMembershipChange, ChannelError>
  leave_channel(const ChannelPartRequest& request);

  // The rights of `nick` at `level` in `channel`. Both are false unless the level is
  // exactly 1 (User), and when the channel does not exist or the name is invalid.
  [[nodiscard]] virtual ChannelMemberAccess member_access(std::string_view nick,
                                                          std::uint64_t level,
                                                          std::string_view channel);

  // ---- Registered channels ----

  // Installs the stored definition set (install_registered_channels in
  // registry/channel_registry_state.hpp) and counts one change; guild members given up
  // are handed to the guild afterwards. Storage: channel ids exhausted.
  [[nodiscard]] std::expected<void, ChannelError>
  apply_registered_channels(const RegisteredChannelSnapshot& set);
  // The revision of the definition set installed last; none before the first. Only
  // grows, so a loader may leave out the definitions of a set that is not newer.
  [[nodiscard]] std::optional<std::uint64_t> installed_registered_revision() const;

  // Prepares a new registered channel under `name` on a working copy of the registry,
  // keeping the registry's lock until the preparation is committed or dropped, so the
  // caller can store the definition in between. In order: the name rule
  // (InvalidChannel); the display name, with "#" in front under `hash_prefix`, passing
  // the rule and CP932 under `check` (InvalidChannel); the set installed on the copy (its
  // failure); an existing channel under the requested or the display name's key answers
  // ExistingChannel with its display name; under `check`, a registry at the policy's
  // max_channels_total is TooManyChannels; revision or ids exhausted, Storage. The new
  // channel is registered and locally defined with the default topic and MOTD; the copy
  // records the set's revision plus one (the stored revision after the write).
  [[nodiscard]] std::expected<RegisteredChannelPreparation, ChannelError>
  prepare_registered_channel(const RegisteredChannelSnapshot& set,
                             const ChannelRuntimePolicy& policy, std::string_view name,
                             bool hash_prefix, bool check);

  // ---- Moderation (registry/channel_registry_moderation.cpp) ----
  // Each of these follows the name rule first, then takes the lock: a change answers
  // InvalidChannel for a bad name, a read (operator_access and the notices) no channel.

  // Edits the operator list for an actor of `actor_level`. An absent channel, and a name
  // no channel can bear, answers the single NoSuchChannel; an actor of level 1 or lower
  // the single PermissionDenied; a channel whose minimum level is 2 or higher the single
  // NotApplicable (with `remove` the answered list is empty, and the live list is emptied
  // when `keep` is set or the channel is not locally defined). Otherwise each target in
  // order: a name that fails validate_user_name (unless skipped) is InvalidName; names
  // compare after Unicode lower-casing; adding a listed name is AlreadyListed, removing an
  // unlisted one NotListed, a marked target Unchangeable, else Applied. A changed list
  // goes live (revision + 1), except for a locally defined channel while `keep` is clear:
  // its list changes only through the store and the installation of the stored set.
  [[nodiscard]] std::expected<OperatorListEdit, ChannelError>
  edit_operators(std::uint64_t actor_level, std::string_view channel,
                 std::span<const OperatorEditTarget> targets, bool remove, bool keep);
  // The read for the operator grant (nicks compare after Unicode lower-casing); none for
  // an absent channel.
  [[nodiscard]] std::expected<std::optional<OperatorAccess>, ChannelError>
  operator_access(std::string_view channel, std::string_view nick, std::uint64_t level) const;
  // The voice lists of the locally defined channels whose keys are in `keys`, ordered by
  // creation.
  [[nodiscard]] std::vector<ChannelVoiceListCopy>
  registered_voice_lists(const std::set<std::string, std::less<>>& keys) const;
  // Overwrite the minimum level, the member limit, the voice list or the ban list
  // (revision + 1); the display name, none for an absent channel. Nothing is checked:
  // the caller has.
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  set_min_level(std::string_view channel, std::uint64_t level);
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  set_member_limit(std::string_view channel, std::uint16_t limit);
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  replace_voices(std::string_view channel, std::vector<std::string> voices);
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  replace_bans(std::string_view channel, std::vector<std::string> bans);
  // Gives the stored bans to the locally defined channels: each takes the list of its
  // key, or none; other channels keep theirs. Revision + 1.
  void apply_stored_bans(const ChannelBanMap& bans);
  // `text` as a public message (403) from "Server" in the channel for every local
  // member whose code page can carry it; empty for an absent channel. When
  // `text_below_moderator` is given, Leech and User members get it instead: the same
  // notice with a cloaked actor shown as "Operator".
  [[nodiscard]] std::expected<ChannelNotificationBatch, ChannelError>
  member_text_notices(std::string_view channel, std::string_view text,
                      std::optional<std::string_view> text_below_moderator = std::nullopt) const;
  // A voice change told to the local members with operator rights in the channel: text
  // 168 "{actor} gave {target} permission to speak on this channel." (169 "{actor}
  // gave ..." naming the linked server for its change, 170 "{actor} unvoiced {target} in
  // this channel." for a voice taken), the target as the channel shows it; empty for an
  // absent channel.
  [[nodiscard]] std::expected<ChannelNotificationBatch, ChannelError>
  voice_change_notices(std::string_view channel, std::string_view actor, std::string_view target,
                       VoiceChange change) const;

  // Removes every local member (each terminal gets its 401; when no other terminal of
  // the nick stays, the members still present get its 407 and its Left line is
  // written), takes the channel out of every session's index and empties its linked
  // members. With `remove` the channel itself goes (its guild members handed back);
  // without it the channel stays with its settings. InvalidChannel for a bad name or an
  // absent channel.
  [[nodiscard]] std::expected<ChannelEviction, ChannelError>
  clear_or_drop_channel(std::string_view channel, bool remove);
  // 255 when the channel existed without local and linked members, was not registered
  // and has been removed; 0 otherwise (also for a bad name).
  [[nodiscard]] std::uint8_t remove_channel_if_empty(std::string_view channel);

  // ---- Level, cloak and link-type projection (registry/channel_registry_projection.cpp)

  // Sets `level` on every local member entry with the nick (Unicode lower-cased), in
  // every channel, uncloaking the entries below Moderator; no notice, the change
  // counter stays.
  void update_member_level(std::string_view nick, std::uint64_t level);
  // Sets `link_speed` as the link type of every local member entry with the nick (Unicode
  // lower-cased), in every channel; no notice, the change counter stays. By nick, not by
  // terminal: the lifecycle relay that calls it knows the user by name, and every entry
  // of the name takes the speed, whichever terminal changed it. It cannot fail (a user
  // in no channel changes nothing, and the registry's lock is never left broken), so its
  // caller has no failure line to write.
  void update_member_speed(std::string_view nick, std::uint8_t link_speed);
  // Sets the cloak flag on every member entry with the nick of the session's own entry,
  // in the session's channels and every other channel that has the nick, and builds the
  // member line (407 when cloaked, 406 when not) of each such entry for the members
  // below Moderator whose nick differs; channels in creation order. StaleSession for a
  // session without an index entry; empty when the session is in no channel.
  [[nodiscard]] std::expected<std::vector<ChannelNotification>, ChannelError>
  apply_cloak_visibility(const SessionHandle& session, bool cloaked);
  // A cloaked user whose level crossed Moderator (407 when it rose to Moderator or more,
  // 406 when it fell below): the line, shown at the lower of the two levels, for the
  // members of `channels` (and, with `session`, of every channel with the nick) that are
  // not channel operators; with `session` the user's other terminals are left out.
  // Empty when the user is not cloaked or the levels are on one side of Moderator.
  [[nodiscard]] std::vector<ChannelNotification>
  level_visibility_notices(std::span<const std::string> channels, const CloakedUser& user,
                           std::optional<SessionHandle> session, std::uint64_t old_level,
                           std::uint64_t new_level);
  // A user of a linked server whose cloak changed: the line (407 cloaked, 406 not) for
  // the members below Moderator of the named channels, in creation order.
  [[nodiscard]] std::vector<ChannelNotification>
  linked_cloak_notices(std::span<const std::string> channels, const CloakedUser& user,
                       std::uint64_t level, bool cloaked);

  // ---- Reads (each a copy taken under the lock; nothing changes) ----

  // The nick's standing in the channel; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<MemberStatus>, ChannelError>
  member_status(std::string_view channel, std::string_view nick, std::uint64_t level) const;
  // Whether a local member has the nick (linked and guild members do not count); false
  // for an absent channel.
  [[nodiscard]] std::expected<bool, ChannelError> has_member_named(std::string_view channel,
                                                                   std::string_view nick) const;
  // Whether the very terminal (id and generation) is a local member.
  [[nodiscard]] std::expected<bool, ChannelError>
  is_member_session(std::string_view channel, const SessionHandle& session) const;
  // The display name when the terminal is a member; none otherwise (also for a bad name).
  [[nodiscard]] std::optional<std::string> member_channel_name(const SessionHandle& session,
                                                               std::string_view channel) const;
  // The channel's settings and lists; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<ChannelSnapshot>, ChannelError>
  channel_snapshot(std::string_view channel) const;
  [[nodiscard]] std::expected<std::optional<MemberChannelView>, ChannelError>
  channel_view_for_member(std::string_view nick, std::uint64_t level,
                          std::string_view channel) const;
  // The ban list for a requester: PermissionDenied for a Leech or User without operator
  // rights; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<OperatorChannelView>, ChannelError>
  operator_view(std::string_view nick, std::uint64_t level, std::string_view channel) const;
  // (key, display name) of a channel that is neither private nor anonymous; none
  // otherwise, for an absent channel and for a bad name.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  visible_channel_name(std::string_view channel) const;
  // Every channel that is neither private nor anonymous, in key order.
  [[nodiscard]] std::vector<PublicChannel> public_channels() const;
  // A copy of the linked members; empty for an absent channel and for a bad name.
  [[nodiscard]] std::vector<LinkedChannelMember> linked_member_list(std::string_view channel) const;
  // The join's MOTD frames for the terminal, in its encoding, when it is a member; none
  // otherwise.
  [[nodiscard]] std::expected<std::optional<std::vector<protocol::SharedBytes>>, ChannelError>
  motd_frames_for_member(const SessionHandle& session, std::string_view channel) const;
  // How the nick is shown in the channel's notices (Channel::shown_member_name), with the
  // channel's anonymous label for a nick the channel does not know; the nick unchanged for
  // an absent channel.
  [[nodiscard]] std::expected<std::string, ChannelError> member_view(std::string_view channel,
                                                                     std::string_view nick) const;
  // The kick notice (protocol text 116) for every local member, the actor named
  // "Operator" to Leeches and Users when cloaked; members whose encoding cannot carry the
  // channel name are left out. Empty for an absent channel.
  [[nodiscard]] std::expected<std::vector<ChannelNotification>, ChannelError>
  kick_notifications(std::string_view channel, std::string_view actor, bool actor_cloaked,
                     std::string_view target, std::string_view reason) const;
  // Display names of the session's channels in byte order; empty for an unknown session.
  // Always answers (the membership port's "unreadable" never happens here).
  [[nodiscard]] std::optional<std::vector<std::string>>
  memberships_of_session(const SessionHandle& session) const override;
  // apply_cloak_visibility, its notices delivered (drops reported as channel-membership).
  [[nodiscard]] bool show_cloak_change(const SessionHandle& session, bool cloaked) override;
  // linked_cloak_notices for the channels whose linked members hold the user at its link,
  // delivered (drops reported as channel-membership). Always true.
  [[nodiscard]] bool show_linked_cloak_change(const NetworkUserView& user) override;
  // Display names of the session's channels in creation order; StaleSession for a
  // session without an index entry.
  [[nodiscard]] std::expected<std::vector<std::string>, ChannelError>
  channels_of_session(const SessionHandle& session) const;
  // Channels whose guild members hold (nick, peer), in creation order.
  [[nodiscard]] std::vector<std::string> channels_of_user(std::string_view nick,
                                                          std::string_view peer) const;
  // Channels whose linked members hold the nick (at the given link id and terminal, when
  // given), in creation order.
  [[nodiscard]] std::vector<std::string>
  channels_of_linked_user(std::string_view nick,
                          std::optional<std::pair<std::int64_t, std::int32_t>> location) const;
  [[nodiscard]] std::uint64_t current_revision() const;
  // Every channel in creation order, as the initial sync of a link sends it.
  [[nodiscard]] std::vector<ChannelSyncEntry> channel_sync_snapshot() const;
  // The channels named (any ASCII case) as channel_sync_snapshot gives them, in the order
  // named; a name without a channel (or not a channel name) is left out.
  [[nodiscard]] std::vector<ChannelSyncEntry>
  channel_sync_entries(std::span<const std::string> names) const;

  // ---- Listings and hooks ----

  // Up to `page_size` channels after the key of `after` (from the first without it), in
  // key order, with the next cursor when more follow. InvalidChannel for a bad `after`;
  // Storage when a member count overflows.
  [[nodiscard]] std::expected<ChannelPage, ChannelError>
  list_page(std::optional<std::string_view> after, std::uint16_t page_size) const;
  [[nodiscard]] std::size_t channel_count() const;
  // Every channel in creation order (the channel lists). Storage when a member count
  // overflows.
  [[nodiscard]] std::expected<std::vector<ChannelListEntry>, ChannelError> list_entries() const;
  // Every channel whole, in creation order: one member line per distinct local nick (its
  // first terminal, in member order) with its level, nick and shown name and, for a
  // member below Moderator, whether it is on the operator list and (in a moderated
  // channel) on the voice list; copies of the operator, voice and linked-member lists.
  // Storage when a member count overflows.
  [[nodiscard]] std::expected<std::vector<ChannelRecord>, ChannelError> channel_records() const;
  // The member list of `channel` for a requester of `level` whose terminal is `session`:
  // the local members once per nick (cloaked ones only for Moderators and above), then
  // the members on linked servers and guild peers as joiners see them, each with its
  // sharing figure (0 in an anonymous channel) and link type. InvalidChannel for a bad
  // name or an absent channel; PermissionDenied for a requester below the channel's
  // minimum level, or a Leech or User that is not a member.
  [[nodiscard]] std::expected<ChannelNamesView, ChannelError>
  names_view(const SessionHandle& session, std::uint64_t level, std::string_view channel);
  // The handles of the channel's local members; empty for an absent channel.
  [[nodiscard]] std::expected<std::unordered_set<SessionHandle, SessionHandleHash>, ChannelError>
  local_member_handles(std::string_view channel) const;
  // The same, but none for an absent channel, for callers that must not create it.
  [[nodiscard]] std::expected<std::optional<std::unordered_set<SessionHandle, SessionHandleHash>>,
                              ChannelError>
  member_handles(std::string_view channel) const;

  // ---- Snapshots for the console, the guild and server links ----

  // The member list the console shows: one line per local nick (real nicks, sharing
  // figure 0 in an anonymous channel), then the members on linked servers and guild
  // peers as joiners see them; cloaked members only for viewers of level 2 or more;
  // sorted by shown name. InvalidChannel also for an absent channel.
  [[nodiscard]] std::expected<std::vector<MemberLine>, ChannelError>
  console_member_list(std::string_view channel, std::uint64_t viewer_level);
  // Name, topic and the local members (once per nick, Console-level ones left out) for
  // guild peers; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<GuildChannelSnapshot>, ChannelError>
  guild_channel_snapshot(std::string_view channel) const;
  // Whether the channel was created from the data of link `link_id`; Encoding for a
  // bad name.
  [[nodiscard]] std::expected<bool, ChannelError> is_defined_by_link(std::int64_t link_id,
                                                                     std::string_view channel) const;

  // ---- Changes from outside the members' own commands ----

  // Stores a new topic and prepares a 410 for every local member that can read the
  // channel name. None, with nothing changed: an empty topic, "{\rtf" while rich text is
  // not allowed (both before the name is checked), an absent channel, or the same topic.
  [[nodiscard]] std::expected<std::optional<TopicChange>, ChannelError>
  replace_topic(std::string_view channel, std::string_view topic, bool rich_text_allowed);
  // Sets the mode bits (masked to the four known ones) and their mirror flags and the
  // locally-defined flag; a channel now private or anonymous hands its guild members back.
  // The display name; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  apply_channel_modes(std::string_view channel, std::uint32_t modes, bool locally_defined);
  // The session's sharing figure in every channel it is in (revision unchanged).
  void set_member_share_count(const SessionHandle& session, std::uint64_t shared_files);
  // A user on a linked server now reached at `to` instead of `from` (same nick): in every
  // channel its entries at `from` move to `to`, or go where an entry at `to` exists
  // already. No notice: the user stays in the same channels. Equal locations change
  // nothing.
  void relocate_linked_user(std::string_view nick, const LinkedUserLocation& from,
                            const LinkedUserLocation& to);

  // ---- Members on linked servers and guild peers (registry/channel_registry_linked.cpp)
  //
  // A linked member is one (link id, terminal, nick) entry; the same nick may stand in
  // several entries and beside a local member. None of these checks a policy: the
  // linked server has. A bad channel name is Encoding.

  // Adds (`joining`) or removes the user's entry. A join to an absent channel creates it
  // (dynamic; channel ids exhausted: Storage); a channel emptied by a removal that is not
  // registered goes away. Announce the change to local members (linked_membership_notices)
  // only on Changed.
  [[nodiscard]] std::expected<LinkedPresenceOutcome, ChannelError>
  set_linked_presence(std::string_view channel, std::string_view nick, std::int64_t link_id,
                      std::int32_t terminal, bool joining);
  // The 406 or 407 of a remote user for every local member that may see it (a cloaked
  // user only to Moderators and above), and, for a joining operator, the server operator
  // notice to the members with operator rights. A member whose encoding cannot carry the
  // names is left out with one "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED linked-notice" line for
  // the call; the others are told. In an anonymous channel the user shows by its number
  // (a joining one gets one) with sharing figure 0; a leaving one gives its number back.
  // Empty for an absent channel.
  [[nodiscard]] std::expected<std::vector<ChannelNotification>, ChannelError>
  linked_membership_notices(const LinkedMembershipNotice& notice);
  // Takes each departing remote user (its entries at its link id and link slot) out of
  // every channel and returns the 407s for the channels it is gone from, by channel id.
  // Never fails: a notice that cannot be built is logged and skipped.
  [[nodiscard]] std::vector<ChannelNotification>
  linked_departure_notices(std::span<const NetworkUserView> users);
  // linked_departure_notices, delivered as one "channel-membership" batch.
  void depart_linked_users(std::span<const NetworkUserView> users) override;
  // A linked server's single channel definition: true when it created the channel or
  // changed it (apply_linked_definition in channel_registry_state.hpp).
  [[nodiscard]] std::expected<bool, ChannelError>
  apply_linked_channel_definition(std::int64_t link_id, const LinkedChannelDefinition& definition);
  // Adds or removes a guild peer's member; the channel's display name when its guild
  // member list changed, none otherwise (an absent channel, nothing to do, or a private or
  // anonymous channel for a join). Never creates or removes a channel.
  [[nodiscard]] std::expected<std::optional<std::string>, ChannelError>
  set_guild_member(std::string_view nick, std::string_view peer, std::string_view channel,
                   bool joining);

  // ---- A link's whole channel state (registry/channel_registry_link_sync.cpp) ----

  // Checks every channel name of the snapshot (definitions, memberships, grants; the
  // first bad one is Encoding) and keeps the snapshot for the install. Takes no lock.
  [[nodiscard]] std::expected<PreparedLinkedChannelState, ChannelError>
  prepare_linked_channel_state(std::int64_t link_id, LinkedChannelSnapshot snapshot);
  // Replaces what the link contributed with the snapshot, in one step under the lock on
  // a copy of the table: the link's (and the claimed users') entries go, definitions
  // create or update channels, memberships add entries (creating dynamic channels),
  // operator and voice grants (voices only in MODERATED channels) are added for users the
  // snapshot places in that channel, and channels left unused and unannounced go away.
  // Answers who newly joined and who left which channels; nothing is announced here.
  // Never fails: on an error (channel ids exhausted) the table is left as it was, one
  // "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED linked-replacement" line is written and both
  // lists are empty.
  [[nodiscard]] LinkedMembershipChanges
  install_linked_channel_state(PreparedLinkedChannelState prepared);

private:
  friend class PreparedChannelCreation;

  // The shared body of a member's public text (with the moderation rule) and emote,
  // after the checks that need no channel (registry/channel_registry_text.cpp).
  [[nodiscard]] std::expected<ChannelTextDelivery, ChannelError>
  deliver_member_line(const ChannelTextRequest& request, ChannelTextFrameKind kind);
  // The shared body of a line from beyond this server (a linked server, a guild peer):
  // under the lock `admit(channel)` gives the name the line is shown under, or the outcome
  // that stops it; the line then goes to every local member (registry/channel_registry_text.cpp).
  template <class Admit>
  [[nodiscard]] ChannelTextOutcome
  deliver_outside_line(std::string_view channel_name, const ChannelMember& sender,
                       ChannelTextFrameKind kind, std::string_view text,
                       std::string_view skipped_line, Admit&& admit);
  // The shared frame of every line to a channel's local members: under the lock
  // `deliver(channel, tally)` hands the line out and answers the outcome (`missing` when
  // there is no channel of `key`); after it the line's skipped recipients and drops are
  // reported (registry/channel_registry_text.cpp).
  template <class Outcome, class Deliver>
  [[nodiscard]] Outcome deliver_channel_line(std::string_view key, Outcome missing,
                                             std::string_view skipped_line,
                                             std::string_view drops_kind, Deliver&& deliver);

  // Under the lock: installs the definitions a join's or part's storage job read, when it
  // read any, so the command sees the stored channels (registry/channel_registry_install.cpp).
  [[nodiscard]] std::expected<void, ChannelError>
  install_job_channels_locked(const ChannelJobData& job,
                              std::vector<GuildMemberHandOver>& hand_over);
  void hand_over_guild_members(std::vector<GuildMemberHandOver> members) const;
  void log_channel_event(std::string_view channel, std::string_view speaker,
                         ChannelLogEvent event, std::string_view text = {}) const;
  // The lines of the channel's members on linked servers and guild peers, in that order,
  // leaving out nicks in `listed` (folded) and adding the ones listed to it. Each carries
  // the sharing figure its server last published (0 in an anonymous channel).
  [[nodiscard]] std::vector<MemberLine>
  remote_member_lines(Channel& channel, std::unordered_set<std::string>& listed,
                      bool leech_identity) const;
  [[nodiscard]] bool leech_identity() const noexcept;
  // The session's own member entry in each of its channels; the caller holds the lock.
  [[nodiscard]] std::vector<ChannelMember*> own_member_entries(const SessionHandle& session);
  // Runs `read` under the lock with the channel named `channel`, or null when there is
  // none; with null, without the lock, for a name that breaks the key rule. `read`
  // returns the operation's std::expected (defined in registry/channel_registry_reads.hpp).
  template <class Read>
  [[nodiscard]] std::invoke_result_t<Read&, const Channel*> read_channel(std::string_view channel,
                                                                          Read&& read) const;
  // read_channel for a listing that may draw the channel's anonymous numbers.
  template <class Read>
  [[nodiscard]] std::invoke_result_t<Read&, Channel*> list_channel(std::string_view channel,
                                                                   Read&& read);

  const std::uint64_t frame_limit_;
  const ProtocolLanguage language_;
  AnonymousLeechIdentityCell leech_identity_;
  std::mutex command_lock_;

  mutable std::shared_mutex cells_mutex_; // the three installed cells below
  std::shared_ptr<const ChannelLogWriter> channel_log_;
  std::shared_ptr<const UserDirectory> user_directory_;
  std::weak_ptr<GuildChannelPeers> guild_;

  mutable ChannelRegistryLock mutex_;
  ChannelRegistryState state_;
  AnonymousNumberDraw draw_;
};

// A page of ChannelRegistry::list_page for the administration: continues after the
// cursor's name and fails with StaleCursor when the registry's revision is no longer the
// cursor's (any join, part or channel change in between), with Registry when the
// registry refuses (its error).
[[nodiscard]] std::expected<AdminChannelPage, ChannelPageError>
list_channels_page(const ChannelRegistry& registry, const std::optional<ChannelPageCursor>& cursor,
                   std::uint16_t page_size);

// A registered channel prepared on a working copy of the registry, holding the registry's
// lock. commit() puts the copy in place of the registry's table, releases the lock and
// hands given-up guild members to the guild; destroying an uncommitted preparation only
// releases the lock. The lock is a std::mutex, owned by the thread that prepared: commit
// or drop the preparation on that thread (the channel list prepares, stores and commits
// in one blocking job).
class PreparedChannelCreation {
public:
  PreparedChannelCreation(PreparedChannelCreation&&) noexcept = default;
  PreparedChannelCreation& operator=(PreparedChannelCreation&&) noexcept = default;
  PreparedChannelCreation(const PreparedChannelCreation&) = delete;
  PreparedChannelCreation& operator=(const PreparedChannelCreation&) = delete;
  ~PreparedChannelCreation() = default;

  [[nodiscard]] const std::string& display_name() const noexcept { return display_name_; }
  void commit() &&;

private:
  friend class ChannelRegistry;
  PreparedChannelCreation(ChannelRegistry& registry, std::unique_lock<ChannelRegistryLock> lock,
                          std::unique_ptr<ChannelRegistryState> copy,
                          std::vector<GuildMemberHandOver> hand_over, std::string display_name)
      : registry_(&registry), lock_(std::move(lock)), copy_(std::move(copy)),
        hand_over_(std::move(hand_over)), display_name_(std::move(display_name)) {}

  ChannelRegistry* registry_;
  std::unique_lock<ChannelRegistryLock> lock_;
  std::unique_ptr<ChannelRegistryState> copy_;
  std::vector<GuildMemberHandOver> hand_over_;
  std::string display_name_;
};

} // namespace kestrum
