#pragma once

// A live chat channel: the record the channel registry
// (channels/registry/channel_registry.hpp) keeps per channel, with its members, and the
// small rules every channel operation shares: who has operator rights, who is banned, how
// many members a channel has, and under which name a member is shown.
//
// Channel key. A channel is addressed by the name a client typed: the name must be 1 to
// 32 bytes long and hold no NUL, LF or CR byte (is_keyable_name); its key is the name
// with the ASCII letters A to Z lower-cased and every other byte as it is (name_key), so
// "Foo" and "FOO" are one channel while a capital and a small A with diaeresis are two.
// Member nicks, by contrast, compare after full Unicode lower-casing.
//
// Anonymous identities. A channel whose `anonymous` flag is set shows its members as
// "[" N "]" followed by `anonymous_label` (N from 1 to 9999), except Leech members while
// the server's anonymous-Leech identity switch is on; the numbers are allocated and
// released by the functions under "Anonymous identities" below
// (registry/channel_anonymous.cpp), which keep the three tables of the record in step.
//
// A Channel and its members are plain values, read and changed only under the
// registry's lock; the functions here take no lock of their own and do no I/O (an
// exhausted number range writes one diagnostic line).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channels/records/channel_default_topic.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/records/channel_loop_members.hpp"
#include "channels/records/channel_snapshot.hpp"
#include "core/user_level.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_record.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct SessionRecord;

// The bits of a channel's mode set. Wherever modes are listed as words they appear in
// the order PRIVATE, MODERATED, TOPIC, REGISTERED.
struct ChannelModes {
  static constexpr std::uint64_t kRegistered = 1; // installed from a stored definition
  static constexpr std::uint64_t kPrivate = 2;    // not shown by name to the guild
  static constexpr std::uint64_t kModerated = 4;  // only operators and voices speak
  static constexpr std::uint64_t kTopic = 8;      // members may change the topic
  static constexpr std::uint64_t kAll = 15;
};

// One joined session terminal, copied from the session's snapshot when it joins and kept
// until the session leaves (level and cloak may later be re-projected). It carries the
// session's outbox sender and close signal, so notices reach the member without asking
// the session registry.
struct ChannelMember {
  std::uint64_t level = 1; // 0 Leech .. 5 Console
  std::string nick;        // as logged in
  std::string folded_nick; // the nick after Unicode lower-casing
  std::string client;
  std::uint64_t shared_files = 0;             // the sharing figure of member lines
  std::optional<std::array<std::uint8_t, 4>> ipv4; // the connection's IPv4 address (bans)
  bool cloaked = false;
  bool utf8 = false; // the member's text encoding: UTF-8 when set, else CP932
  std::uint8_t link_type = 0;
  BudgetedSender outbox;
  CloseSignalSender control;
  SessionHandle handle;
  // The event loop the member's session lives on (its outbox's); null when unknown.
  LoopWakeQueue* loop = nullptr;
  bool limit_exempt = false; // the join skips the member limit for this member
  // The session's alive flag (null when not known): cleared once the session has left
  // the registry, before it leaves its channels.
  AliveFlag alive;

  // Whether the member's session has ended: it reads nothing more, so the notices of a
  // crowd leaving together skip it instead of filling the outboxes of the others going.
  [[nodiscard]] bool ended() const noexcept {
    return alive && !alive->load(std::memory_order_acquire);
  }
};

// The member record of a live session: its identity, connection address, outbox and
// close signal, with `shared_files` as the sharing figure (the live catalogue count when
// the caller has one).
[[nodiscard]] ChannelMember channel_member_of(const SessionRecord& session,
                                              std::uint64_t shared_files);

// A member on a classic linked server.
struct LinkedChannelMember {
  std::string nick; // as received
  std::int64_t link_id = 0;
  std::int32_t terminal = 0;

  friend bool operator==(const LinkedChannelMember&, const LinkedChannelMember&) = default;
};

// A member relayed by a guild peer.
struct GuildChannelMember {
  std::string nick;
  std::string peer; // the guild peer's name

  friend bool operator==(const GuildChannelMember&, const GuildChannelMember&) = default;
};

// A channel's operator, voice and ban lists as a Kestrum server announces them.
struct LinkedChannelLists {
  std::vector<std::string> operators{};
  std::vector<std::string> voices{};
  std::vector<std::string> bans{};

  friend bool operator==(const LinkedChannelLists&, const LinkedChannelLists&) = default;
};

// What a linked server announces about one of its channels. `name` is as received (the
// key rule is checked by whoever installs it); `modes` are ChannelModes bits.
struct LinkedChannelDefinition {
  enum class Anonymity : std::uint8_t { Keep, Off, On };
  std::string name{};
  std::string topic{}; // for a channel created from the definition
  std::uint64_t min_level = 1;
  std::uint64_t modes = 0;
  std::optional<std::uint16_t> member_limit{};
  Anonymity anonymous = Anonymity::Keep;
  std::string anonymous_label{}; // with On
  // The sender's lists, from a Kestrum server; none from an older peer.
  std::optional<LinkedChannelLists> lists{};
  // The sender's channel wins over one that exists here already: its min_level, modes
  // (REGISTERED stays on a channel registered here), member_limit, anonymity (also on a
  // channel registered here) and ban list replace this server's, and its operators and
  // voices too unless `merge_lists`. Clear: an existing channel keeps its own, but for
  // REGISTERED, which it takes when the sender has it.
  bool apply_settings = false;
  // A link-up's definition: the sender's operators and voices join the channel's (a
  // right given on either side stays), whichever side's settings win.
  bool merge_lists = false;
};

// One member as a member list, a join or a part message shows it.
struct MemberLine {
  std::string shown_name;
  std::uint64_t shared_files = 0;
  bool cloaked = false;
  std::uint8_t link_type = 0;

  friend bool operator==(const MemberLine&, const MemberLine&) = default;
};

// Whether a nick is in a channel: `local` among the local members, `any` among the local
// or the linked members.
struct MemberPresence {
  bool local = false;
  bool any = false;

  friend bool operator==(const MemberPresence&, const MemberPresence&) = default;
};

// The start of a search for a free anonymous number: any value from 0 to 9998, drawn
// uniformly (random_anonymous_start in registry/channel_anonymous.hpp is the server's).
using AnonymousNumberDraw = std::function<std::uint16_t()>;

struct Channel {
  // The link whose data created the channel; none for channels of this server.
  std::optional<std::int64_t> origin_link;
  // Users below this level may not join; also the level from which Moderators and
  // above hold operator rights. Dynamic channels: 1 (User). A number above Console
  // admits no level; compared through the level-number predicates of core/user_level.hpp.
  std::uint64_t min_level = user_level_number(UserLevel::User);
  // Display name, as first given (case kept).
  std::string name;
  std::string topic;
  std::string motd; // sent line by line on join
  // Operator and voiced nicks as stored; compared after Unicode lower-casing.
  std::vector<std::string> operators;
  std::vector<std::string> voices;
  // Ban entries: a nick pattern, optionally "!" and an address pattern.
  std::vector<std::string> bans;
  std::vector<ChannelMember> members; // in join order; one entry per joined terminal
  // The members by loop as the last line handed them out, checked and brought up to
  // date by each line under the registry's lock (so a line, which only reads the
  // channel, may change it).
  mutable LoopMemberLists loop_members;
  std::vector<LinkedChannelMember> linked_members;
  std::vector<GuildChannelMember> guild_members;
  std::string anonymous_label;
  std::set<std::uint16_t> anonymous_numbers_in_use;
  std::unordered_map<SessionHandle, std::uint16_t, SessionHandleHash> anonymous_number_by_session;
  std::unordered_map<std::string, std::uint16_t> anonymous_number_by_name; // folded nick
  std::uint64_t id = 0; // creation order
  std::uint64_t modes = 0; // ChannelModes bits
  std::uint16_t member_limit = kDefaultChannelMemberLimit;
  bool registered = false;      // mirror of REGISTERED; an empty registered channel stays
  bool locally_defined = false; // installed from this server's stored definitions
  bool is_private = false;      // mirror of PRIVATE
  bool anonymous = false;       // members are shown by numbered identities

  // A channel created from a linked server's definition: origin `link_id`, the
  // definition's level, name, topic and modes (with their mirror flags), its member limit
  // or 100, anonymous with its label only when the definition switches anonymity on, and
  // the default MOTD in `language`.
  [[nodiscard]] static Channel from_linked_definition(ProtocolLanguage language,
                                                      std::int64_t link_id,
                                                      const LinkedChannelDefinition& definition,
                                                      std::uint64_t id);
  // A channel of `name` with every list empty, minimum level 1, member limit 100, no
  // modes and the flags clear; the caller sets topic and MOTD.
  [[nodiscard]] static Channel new_bare(std::string name, std::uint64_t id);
  // new_bare with the default topic (protocol text 38) and the default channel MOTD for
  // the name, both in `language`.
  [[nodiscard]] static Channel new_dynamic(ProtocolLanguage language, std::string name,
                                           std::uint64_t id);

  // Whether a user of `nick` and `level` may act as operator here. Moderators and above
  // (level 2 or more): exactly when their level is at least min_level; the operator list
  // is not consulted for them. Leeches and Users: when some entry of `operators` equals
  // the nick after Unicode lower-casing of both.
  [[nodiscard]] bool has_operator_rights(std::string_view nick, std::uint64_t level) const;

  // Where the (already Unicode-lower-cased) nick is: among the local members whose
  // handle is not `except` (all of them when null), and among the linked members. Guild
  // members are not searched.
  [[nodiscard]] MemberPresence find_member(std::string_view folded_nick,
                                           const SessionHandle* except = nullptr) const;

  // Whether the ban list bars `nick` (from `ipv4`, when known): an entry matches as a
  // "nick!address" mask (matches_nick_or_address_mask, nick_address_mask.hpp). An entry
  // bans when its nick pattern matches the nick, except that a nick pattern of a lone "*"
  // never decides by itself; or when its address pattern is not a lone "*" and matches
  // the address in dotted decimal form. So "*" alone and "*!*" ban nobody, "*!10.0.0.?" bans by address
  // only, and an entry without "!" bans the nick from every address.
  [[nodiscard]] bool is_banned(std::string_view nick,
                               const std::optional<std::array<std::uint8_t, 4>>& ipv4) const;

  // The number of distinct Unicode-lower-cased nicks among the local and linked members,
  // plus the number of guild members; Storage when the sum overflows.
  [[nodiscard]] std::expected<std::uint64_t, ChannelError> member_count() const;

  // How the local member is shown to everyone: "[N]label" in an anonymous channel when
  // the member holds number N (a Leech keeps its nick while `leech_identity` is on),
  // otherwise its nick.
  [[nodiscard]] std::string shown_name(const ChannelMember& member, bool leech_identity) const;

  // Whether a user of `level` is shown by its nick: always in an ordinary channel, and a
  // Leech while `leech_identity` is on.
  [[nodiscard]] bool shows_nick(std::uint64_t level, bool leech_identity) const noexcept;

  // How `nick` is shown in the channel's notices: the nick in an ordinary channel; in an
  // anonymous one the shown name of the first local member with that nick, else the
  // number remembered for the nick as a remote user, else `fallback`.
  [[nodiscard]] std::string shown_member_name(std::string_view nick, std::string_view fallback,
                                              bool leech_identity) const;

  // The member entry of `handle`, or null. The pointer is into `members`.
  [[nodiscard]] const ChannelMember* member_by_handle(const SessionHandle& handle) const;

  // A copy of the channel's settings and lists (channel_snapshot.hpp).
  [[nodiscard]] ChannelSnapshot snapshot() const;

  // ---- Anonymous identities (registry/channel_anonymous.cpp) ----

  // Gives a joining local session its number (does nothing unless `anonymous`): another
  // terminal's number of the same nick, else the nick's remembered remote number, else a
  // fresh one. When none is free, "KESTRUM_ANONYMOUS_CHANNEL_DEGRADED numbers-exhausted"
  // is written and the session is shown by its nick.
  void assign_anonymous_number(const SessionHandle& handle, std::string_view folded_nick,
                               const AnonymousNumberDraw& draw);
  // How a user that is not a local member (linked, guild, relayed text) is shown; may
  // allocate and remember a number for the nick.
  [[nodiscard]] std::string shown_remote_name(std::string_view nick, std::uint64_t level,
                                              bool leech_identity,
                                              const AnonymousNumberDraw& draw);
  // Releases the number of a local member that is leaving, called while its entry is
  // still in `members`; when the same nick stays (another terminal or a linked member),
  // the number is kept for it.
  void release_session_number(const SessionHandle& handle);
  // After a linked entry of the nick was removed.
  void forget_linked_identity(std::string_view folded_nick);
  // Removes the nick's remote number and releases it when nothing else holds it.
  void forget_name_number(std::string_view nick);
  // Drops the numbers of sessions that are no longer members.
  void prune_anonymous_numbers();
  // Empties the three anonymous tables.
  void clear_anonymous_numbers();
  // Numbers every member of a channel that just became anonymous: the local ones in list
  // order, then each nick on a linked server, so that its lines (which cannot allocate a
  // number as they go) are shown by a number too.
  void number_members(const AnonymousNumberDraw& draw);
  // Shows the members by numbers under `label` (`anonymous`) or by nick: a channel that
  // becomes anonymous numbers its members (number_members), one that stops forgets
  // every number. True when the anonymity or the label changed.
  bool set_anonymity(bool anonymous, std::string label, const AnonymousNumberDraw& draw);
};

// "[N]label": how number N shows with `label`.
[[nodiscard]] std::string anonymous_identity_name(std::uint16_t number, std::string_view label);

// The name of an acting user as written into a channel notice for one recipient: when the
// actor is cloaked, "Cloaked/" and the name for recipients of level 2 or more and
// "Operator" for the others; otherwise the name.
[[nodiscard]] std::string notice_actor_name(bool actor_cloaked, std::string_view actor_name,
                                            std::uint64_t recipient_level);

// The local members once per Unicode-lower-cased nick, at the position of their first
// entry, leaving out `excluded_folded` (a folded nick; empty excludes nobody). Pointers
// are into `members`.
[[nodiscard]] std::vector<const ChannelMember*>
distinct_members(const std::vector<ChannelMember>& members,
                 std::string_view excluded_folded = {});

} // namespace kestrum
