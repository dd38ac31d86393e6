#pragma once

// GuildService: the guild runtime's shared state, through which local changes reach the
// connected guild peers. The guild relay wiring (guild_relay_wiring.hpp) creates it
// once at service start; the guild runtime extends this class with its peer
// connections, relay tables and guild operations.
//
// What it holds so far: the two texts of the "user is not online" notice used when a
// relayed message cannot be delivered, the maximum payload and protocol language of the
// service, the service handles the guild reaches local state through, and the local
// identity (server name and short label) that peers are told.
//
// Announcements (local logins and logouts, users behind links arriving and leaving,
// changed figures) go to every connected peer, encoded and framed once, and never wait
// on one; a peer whose byte budget refuses one is asked to close (it learns everything
// again from its next attach snapshot).
//
// Identity. `update_identity` compares and replaces the identity under the identity
// lock (a readers-writer lock, held for writing only for the compare and the replace)
// and announces it afterwards, outside the lock, only when it changed. The stored short
// label is always empty or a valid server label (protocol/guild/guild_names.hpp). The lock is
// a std::shared_mutex, which a failing holder releases as usual, so the design's
// "poisoned identity lock" does not arise.
//
// Messages from links. What a server link carries for a guild-relayed user reaches the
// guild through its GuildLookups (the delivery of link-relayed messages asks it): a
// private message, 626, 751 and 752 go to the peer hosting the user, and a 206 or 609
// becomes the peer's transfer-failure message.
//
// Channel members. The guild service is the GuildChannelPeers the channel registry asks
// about guild-relayed channel members (guild_channel_peers.hpp), and shares channels
// with its peers through the registry's GuildChannelServices (installed once at start):
// joins, parts, lines, topics and invitations go both ways (guild_shared_channels.cpp).
//
// Lookups. The guild service is the GuildLookups the session runtime's kinds ask
// (runtime/guild_lookups.hpp): whether a name is a guild peer's, the link speed of a
// guild-relayed user, the global user list's guild users, and the presence shown to
// peers; the answers come from the guild users its peers announced. Local users'
// private messages, pings and pongs to guild users go out through it too.
//
// Peers. The service keeps the peer table (guild_peer_table.hpp) under one std::mutex,
// each operation holding it for one short step and never across a wait: the connectors'
// decide, claim and finish steps (guild_outbound_connector.hpp), the acceptor's copy of
// a peer's entry, status views, connect requests, and the reload from the store
// (guild_peers_load.hpp), the only step that adds or removes entries. Besides it: the
// reserved server names (the lower-cased names and abbreviations of this server and
// its peers, which no user name may carry as a guild tag; rebuilt after every reload
// and identity change) and the cluster view (which servers of this server's link
// cluster cannot join a guild; empty, so the guild is eligible, until the cluster rules
// fill it), each behind its own readers-writer lock. A std::mutex is released by a
// failing holder as usual, so the design's "poisoned lock" answers do not arise.
//
// Events. `record_peer_event` is the one place that turns a guild connection step into
// an operation-log event; without a log nothing is recorded.
//
// Thread-safe. Held through std::shared_ptr; parts that must not keep the guild alive
// hold a std::weak_ptr (set_once_weak.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/set_once_weak.hpp"
#include "async/watch_value.hpp"
#include "delivery/transfers/guild_transfer_bridge.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "documents/admin_api/link_documents.hpp"
#include "guild/guild_channel_peers.hpp"
#include "guild/guild_channel_services.hpp"
#include "guild/guild_clock.hpp"
#include "guild/guild_cluster_view.hpp"
#include "guild/guild_link_relay.hpp"
#include "guild/guild_peer_table.hpp"
#include "guild/guild_share_provider.hpp"
#include "guild/guild_user_directory.hpp"
#include "guild/name_pattern_list.hpp"
#include "observability/operation_event_kind.hpp"
#include "persistence/database/database.hpp"
#include "runtime/guild_lookups.hpp"
#include "texts/protocol_text_catalogue.hpp"
#include "transport/outbound_dial.hpp"

namespace kestrum {

class BlockingPool;
class HotlistContext;
class OperationLog;
class SessionRegistry;
class UserDirectory;
class UserEgress;

// Opens a TCP connection to a peer (dial_outbound by default).
using GuildDialer = std::function<boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>>(
    std::string host, std::uint16_t port)>;

// The local server as guild peers know it.
struct GuildIdentity {
  std::string server_name;
  std::string short_label; // empty: no label

  friend bool operator==(const GuildIdentity&, const GuildIdentity&) = default;
};

// The identity for `server_name` and `short_label`, the label dropped (made empty) when
// it is not a valid server label.
[[nodiscard]] GuildIdentity guild_identity(std::string server_name, std::string short_label);

// The figures one connected guild peer last reported: its name and its user and file
// counts, each absent until reported.
struct GuildPeerFigures {
  std::string name;
  std::optional<std::uint64_t> users;
  std::optional<std::uint64_t> files;

  friend bool operator==(const GuildPeerFigures&, const GuildPeerFigures&) = default;
};

// What the wiring creates the service with.
struct GuildServiceParts {
  // The words before and after a nick in the notice that a user is not online, read at
  // each notice (an installed language file's first); empty: texts 209 and 210 of
  // `language` as lookup_protocol_text has them then.
  std::function<std::pair<std::string, std::string>()> user_offline_texts{};
  std::uint64_t max_payload = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  GuildIdentity identity{}; // its label is checked again by the constructor
  std::shared_ptr<SessionRegistry> sessions{};
  std::shared_ptr<UserDirectory> directory{};

  // What the peer connections need. Without a database every reload fails and a hello
  // from an unknown server counts as unregistered; without a pool nothing blocking runs.
  std::optional<Database> database{};
  BlockingPool* pool = nullptr;
  std::shared_ptr<OperationLog> operation_log{}; // null: no events recorded
  // The service's shutdown signal; null: one of the guild's own that never turns.
  std::shared_ptr<WatchValue<bool>> shutdown{};
  std::shared_ptr<GuildClock> clock{}; // null: the system clocks
  GuildDialer dial{};                  // empty: dial_outbound on `pool`
  // Where connectors run and their wake-ups post; needed once peers are loaded.
  boost::asio::any_io_executor executor{};
  // The hotlist notices of guild users coming and going; null or unset: none sent.
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist{};
  // How relayed messages reach local users and users behind links; null or unset:
  // nobody is reachable.
  std::shared_ptr<SetOnceWeak<UserEgress>> egress{};
};

class GuildService : public GuildChannelPeers, public GuildLookups, public GuildTransferRoad {
public:
  explicit GuildService(GuildServiceParts parts = {});
  virtual ~GuildService() = default;
  GuildService(const GuildService&) = delete;
  GuildService& operator=(const GuildService&) = delete;

  // A local user logged in: its announcement (its registry figures) to every connected
  // peer; nothing for a user that is not online or cannot be announced.
  virtual void announce_user_presence(std::string_view nick);
  // A local user logged out: a user-departure message to every connected peer, unless
  // `nick` is no guild token.
  virtual void announce_local_departure(std::string_view nick);
  // A user behind a link left: a user-departure message for `nick` to every connected
  // peer, unless `nick` is no guild token or is a guild user's qualified name (it came
  // from the guild).
  virtual void announce_user_departure(std::string_view nick);
  // A user behind a link arrived or changed: its announcement, built from its user
  // directory entry, to every connected peer; nothing for a guild user seen again over
  // a link, or for a nick the directory does not hold.
  virtual void announce_user_update(std::string_view nick);
  // A user behind a link joined (`joined`) or left `channel` here: relayed to the peers
  // as relay_channel_membership does for a local user, with the files and speed of its
  // user directory entry. A part of a user the directory no longer holds goes out with 0
  // and 0; such a join, a Console user's, and anything of a guild user seen again over a
  // link (it came from the guild) go nowhere.
  virtual void relay_linked_membership(bool joined, std::string_view nick, std::string_view channel);
  // ---- Shared channels (guild_shared_channels.cpp) ----
  //
  // Nothing happens while no channel services are installed. Messages go to the live
  // sessions that agreed on chat; a peer whose budget refuses one is asked to close.

  // The channel registry as the guild reaches it; the first installed stays.
  bool install_channel_services(std::shared_ptr<GuildChannelServices> services);
  [[nodiscard]] std::shared_ptr<GuildChannelServices> channel_services() const;

  // A local user (or a user behind a link) joined (`joined`) or left `channel`: a join
  // of a shared channel goes out as 9020 under the channel's display name and is
  // remembered; a part goes out as 9021, spelled as given, only for a remembered join.
  // Sharing is sent as at most 4294967295, the speed as at most 10.
  virtual void relay_channel_membership(bool joined, std::string_view name, std::uint64_t shared_files,
                                        std::uint8_t speed, std::string_view channel);
  // A local user's line in a channel (`payload`: the channel, one space, the text) to
  // the peers as 9022, or as 9023 for an emote whose text is in double quotes (the
  // quotes taken off); nothing for a channel that is not shared.
  virtual void relay_channel_text(bool emote, std::string_view nick, std::string_view payload);
  // The same for a user behind a classic link whose line this server delivered; nothing
  // for a guild user that came back over the link (its own server tells the peers).
  virtual void relay_linked_channel_text(bool emote, std::string_view nick, std::string_view payload);
  // A topic change of a shared channel as 9024.
  virtual void relay_channel_topic(std::string_view channel, std::string_view topic);
  // A local user's invitation of `to` into `channel`: 255 when `to` is no guild user
  // (the caller invites it itself), 0 relayed, 1 `to` already sits in the channel, 2 not
  // relayed (no channel services, a channel that is not shared, no live peer with chat).
  [[nodiscard]] virtual std::uint8_t relay_channel_invite(std::string_view from, std::string_view to,
                                                          std::string_view channel);
  // Forgets every remembered join of the user (it left).
  void forget_announced_memberships(std::string_view nick);
  // Whether the join of `nick` into `channel` is remembered (for tests and views).
  [[nodiscard]] bool has_announced_membership(std::string_view nick, std::string_view channel) const;

  // A peer's user joined or left a channel here: the registry's guild member list
  // changes and, when it did, the local members are told (not of a cloaked user).
  void apply_guild_channel_membership(const GuildUser& user, std::string_view channel, bool joining);
  // GuildChannelPeers: a guild member as a channel's member list shows it (by its
  // visible name; a cloaked one hidden), and members a channel gave up, whose leaving
  // the channel's local members are told of.
  [[nodiscard]] std::optional<GuildRelayedChannelUser> relayed_channel_user(std::string_view peer,
                                                                          std::string_view nick) const override;
  void take_back_channel_members(std::vector<GuildMemberHandOver> members) override;
  // A peer's user's line (a 9022, or an emote 9023) for the local members of a shared
  // channel it sits in; dropped otherwise.
  void deliver_guild_channel_line(const GuildUser& user, std::string_view channel, std::string_view text,
                                  bool emote);
  // The same line for the classic links: queued (402, or 824 with the text in double
  // quotes, "<channel's display name> <text>") for a user with a qualified name who sits
  // in the shared channel; nothing otherwise.
  void queue_link_channel_text(const GuildUser& user, std::string_view channel, std::string_view text,
                               bool emote);
  // The channel's members joined over classic links as the user directory shows them
  // (GuildChannelServices::channel_member_views); empty without channel services, none
  // when the directory cannot be read.
  [[nodiscard]] std::optional<std::vector<NetworkUserView>> channel_member_views(std::string_view channel) const;
  // A guild user whose visible name is its plain nick keeps it only while no local name
  // claims it: once one does, the user moves to a suffixed visible name, hotlist
  // watchers see the old name sign off and the new one sign on, and the local members
  // of its channels see it part under the old name and join under the new one. The user
  // as it is now (unchanged when nothing claimed its name or no other name was free).
  [[nodiscard]] GuildUser recheck_visible_name(GuildUser user);
  // The guild user of any local name (visible, qualified or "nick(suffix)"), after
  // recheck_visible_name; none when a local name claimed the name asked for in between.
  // Not for callers under the channel registry's lock: the re-check notifies channels.
  [[nodiscard]] std::optional<GuildUser> resolve_relayed_user(std::string_view nick);
  // The user this peer session announced under `nick`, after recheck_visible_name.
  [[nodiscard]] std::optional<GuildUser> resolve_peer_user(std::string_view peer_key, std::uint64_t generation,
                                                           std::string_view nick);
  // Replaces the local identity when the new one differs from the stored one (the label
  // checked as by guild_identity) and rebuilds the reserved server names; does nothing
  // when both texts are unchanged. Peers are not told: only the hello and its reply
  // carry a server's label (the handshake's proof covers it, and a peer names this
  // server's users by it for the whole session), so each peer learns a new label at its
  // next handshake, as the server name page says at the save.
  void update_identity(GuildIdentity next);

  // Copies of the local server name and short label, read under the identity lock.
  [[nodiscard]] GuildIdentity local_identity() const;

  // Whether the lower-cased nick is a guild user's visible name.
  [[nodiscard]] virtual bool owns_nick(std::string_view folded_nick) const;
  // Whether the nick carries a reserved server name as a guild tag (name_pattern_list.hpp:
  // "nick(tag)" for a short name, anywhere for a longer one).
  [[nodiscard]] virtual bool matches_name_pattern(std::string_view nick) const;

  // The figures of every peer with a live session: its name, the users it announced
  // and their shared files.
  [[nodiscard]] virtual std::vector<GuildPeerFigures> live_peer_figures() const;

  // GuildLookups over the guild users (guild_service_users.cpp): a name is a guild
  // name when it finds a guild user or has the "nick(suffix)" form of a known peer.
  [[nodiscard]] bool is_guild_name(std::string_view name) const override;
  [[nodiscard]] std::optional<RelayedUserSpeed> relayed_user_speed(std::string_view nick) const override;
  [[nodiscard]] std::optional<RelayedUserRecord> resolve_user_server_name(std::string_view nick) const override;
  // A local user whose announced figures changed (a cloak change, a new file count).
  void announce_presence(const PresenceProfile& profile) override;

  // A local user's private message to the guild user `target` (any of its local names)
  // as a 9030 to its peer, when that peer's live session agreed on im; true when queued.
  // Refused for a sender that is no valid UTF-8 or is a guild user's qualified name (a
  // guild user's traffic never goes back into the guild). `quiet` makes the peer's
  // failure report for it be absorbed (consume_quiet_pair).
  bool relay_private_message(std::string_view sender, std::string_view target, std::string_view text,
                             bool quiet) override;
  // A local user's 626, 751 or 752 (GuildLookups) takes the same road as one from a link.
  bool relay_to_guild_user(std::string_view sender, std::string_view target,
                           std::uint16_t message_type,
                           std::optional<std::string_view> payload) override {
    return relay_message(sender, target, message_type, payload);
  }
  // The guild users a global user list shows: peer by peer in name order, not the cloaked
  // ones nor those without a visible name.
  [[nodiscard]] std::vector<GuildListedUser> collect_guild_listed_users() const override;
  // A link's private message for a guild user; true when `target` is one, whatever
  // became of the message ("KESTRUM_GUILD_DEGRADED error_id=link-im-undeliverable" when
  // its peer did not take it).
  bool relay_linked_private_message(std::string_view sender, std::string_view target,
                                    std::string_view text) override;
  // The same for a link's MsgServ write (10502) for a guild user, which its peer gets as
  // a private message ("... error_id=link-msgserv-undeliverable" when it did not take it).
  bool relay_linked_msgserv_write(std::string_view sender, std::string_view target,
                                  std::string_view text) override;
  // A link's 206 or 609 for a guild user, as 9063 or
  // 9065 with code 3 to the peer that owns it ("KESTRUM_GUILD_DEGRADED
  // error_id=link-transfer-failure-unreadable type=<type>" for a payload that does not
  // read); true when a guild peer owns `target`.
  bool relay_transfer_failure(std::string_view target, std::uint16_t message_type,
                              std::string_view payload) override;
  // A 626, 751 or 752 for the guild user `target` as a 9080 to its peer (body: the nick
  // its peer announced, then the payload), when the peer's session agreed on the type's
  // capability; true when queued, false at once for any other type.
  bool relay_message(std::string_view sender, std::string_view target, std::uint16_t message_type,
                     std::optional<std::string_view> payload);

  // The user-offline words as they read now (GuildServiceParts::user_offline_texts).
  [[nodiscard]] std::pair<std::string, std::string> user_offline_texts() const;
  [[nodiscard]] std::uint64_t max_payload() const noexcept { return parts_.max_payload; }
  [[nodiscard]] ProtocolLanguage language() const noexcept { return parts_.language; }
  [[nodiscard]] const std::shared_ptr<SessionRegistry>& sessions() const noexcept {
    return parts_.sessions;
  }
  // Where the guild's events and its operators' notices are recorded; null: nowhere.
  [[nodiscard]] const std::shared_ptr<OperationLog>& operation_log() const noexcept {
    return parts_.operation_log;
  }
  [[nodiscard]] const std::shared_ptr<UserDirectory>& directory() const noexcept {
    return parts_.directory;
  }
  // The delivery service while it lives; null otherwise.
  [[nodiscard]] std::shared_ptr<UserEgress> user_egress() const {
    return parts_.egress ? parts_.egress->upgrade() : nullptr;
  }

  // Where a guild user's private message to a nick that is nowhere is left as an
  // offline message; the first installed stays. Unset: such a message is only answered.
  bool install_offline_messages(MsgServDrop drop) {
    const std::lock_guard lock(offline_mutex_);
    if (offline_messages_) {
      return false;
    }
    offline_messages_ = std::move(drop);
    return true;
  }
  [[nodiscard]] std::optional<MsgServDrop> offline_messages() const {
    const std::lock_guard lock(offline_mutex_);
    return offline_messages_;
  }

  // ---- Transfers (guild_transfer_relay.hpp) ----

  // The transfer bridge that serves peers' transfer requests and answers; the first
  // installed stays. Null while unset or gone: requests are refused with code 3 and
  // answers dropped.
  bool install_transfer_provider(std::weak_ptr<GuildTransferProvider> provider) {
    return transfer_provider_.set(std::move(provider));
  }
  [[nodiscard]] std::shared_ptr<GuildTransferProvider> transfer_provider() const {
    return transfer_provider_.upgrade();
  }
  // GuildTransferRoad: the road of local users' transfer messages, direct browses and
  // queue-limit reports to guild users. A route names the user's peer and the nick the
  // peer announced; a message goes to that peer's live session when it agreed on the
  // message's capability (xfer; browse for direct browses), from a sender that may speak
  // to the guild: 203 as 9060, 500 as 9064, 608 as 9061 (the checksum written as 32
  // zeros, which the client messages leave out), 609 as 9062; a browse as a 9080 640 or
  // 641 with the sender's address and port; a report as a 9080 619 "<nick> \"<file>\"
  // [<limit>]". A peer whose budget refuses one is asked to close.
  [[nodiscard]] std::optional<GuildUserRoute> route_of(std::string_view nick) override;
  [[nodiscard]] bool offers_transfers(const GuildUserRoute& route) override;
  [[nodiscard]] bool send_transfer(const GuildTransferMessage& message) override;
  [[nodiscard]] bool relay_direct_browse(const GuildBrowseMessage& message) override;
  [[nodiscard]] bool relay_queue_limit(const GuildQueueLimitMessage& message) override;

  // ---- The classic links' side (guild_link_relay.hpp) ----

  // The link side's target; the first installed stays (start_guild_cluster_tasks).
  bool install_cluster_source(std::weak_ptr<GuildLinkRelayTarget> target) {
    return cluster_source_.set(std::move(target));
  }
  // The link relay queue; the first installed stays, until the queue is closed.
  bool install_link_relay_queue(LinkRelayPush push);
  // Drops the queue's sending end at shutdown: the relay task delivers what was queued
  // and ends, and later events go nowhere. No queue can be installed afterwards.
  void close_link_relay_queue();
  // Queues one event for the link side; nothing while no queue is installed. Guild
  // users arriving (publish_guild_user) and leaving (depart_peer_users), and their joins
  // and parts of channels here, are queued.
  void queue_link_event(LinkRelayEvent event);
  // A re-announced user for the links: a new record when the cloaked bit changed or was
  // not known (`was_cloaked` none), else a user update; nothing without a qualified name.
  void queue_link_user_event(const GuildUser& user, std::optional<bool> was_cloaked);
  // Recomputes the cluster view from the link side's topology and applies it; nothing
  // while no target is installed or it is gone.
  [[nodiscard]] boost::asio::awaitable<void> refresh_cluster_view();

  // ---- Peers (guild_service_peers.cpp) ----

  [[nodiscard]] const std::optional<Database>& database() const noexcept { return parts_.database; }
  [[nodiscard]] BlockingPool* pool() const noexcept { return parts_.pool; }
  [[nodiscard]] GuildClock& clock() const noexcept { return *parts_.clock; }
  [[nodiscard]] const std::shared_ptr<GuildClock>& clock_handle() const noexcept { return parts_.clock; }
  [[nodiscard]] const GuildDialer& dialer() const noexcept { return parts_.dial; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return parts_.executor; }
  [[nodiscard]] WatchValue<bool>& shutdown_signal() const noexcept { return *parts_.shutdown; }

  // The cluster rules (guild_cluster_view.hpp): a new view of the local link cluster,
  // and the check that closes peers of one cluster.
  void apply_cluster_view(GuildClusterView view);
  void check_same_cluster();
  // True while a server of the local link cluster cannot join a guild.
  [[nodiscard]] bool cluster_ineligible() const;
  // The servers of the local link cluster that cannot join a guild.
  [[nodiscard]] std::vector<std::string> cluster_availability() const;
  // Replaces the cluster view: the servers of the local link cluster and those of them
  // that cannot join a guild, together.
  void set_cluster_view(std::vector<std::string> cluster, std::vector<std::string> ineligible);
  // Whether a peer `hostname` would put two servers of one link cluster into the guild:
  // none when not; a conflict with no peer when it is this server or a server of its
  // link cluster; else the stored host name of the first connected peer (in key order,
  // the entry of `hostname` itself skipped) that is that host or announced it as part of
  // its cluster. Names compare with ASCII letters lower-cased. The cluster view and the
  // peer table are locked one after the other, never together.
  struct ClusterConflict {
    std::optional<std::string> peer;
  };
  [[nodiscard]] std::optional<ClusterConflict> same_cluster_conflict(std::string_view hostname) const;

  // What the acceptor copies of a peer's entry before the proof: its registered host
  // name, whether it is enabled, and a copy of its key. None when not configured.
  struct AcceptorPeer {
    std::string hostname;
    bool enabled = false;
    SecretBytes key;
  };
  [[nodiscard]] std::optional<AcceptorPeer> acceptor_peer(std::string_view peer_key) const;

  // The start-up peers load (guild_peers_load.hpp) as the acceptor sees it: a hello that
  // arrives before the stored peers are in the table must not be judged against the empty
  // table, or a registered peer dialling at start is refused as unregistered. The load is
  // announced before the listeners open and marked done when it ends, whether it read
  // the store or failed; peers_loaded() waits until then (at once when no load was
  // announced). The caller bounds the wait (the handshake's time limit).
  void expect_peers_load() { (void)peers_loaded_.set_if_changed(false); }
  void mark_peers_loaded() { (void)peers_loaded_.set_if_changed(true); }
  [[nodiscard]] boost::asio::awaitable<void> peers_loaded();

  // The connector's decision for its peer (the rules are in guild_outbound_connector.hpp).
  [[nodiscard]] OutboundStep next_outbound_step(std::string_view peer_key);
  // Claims the peer for one attempt: when it is configured, enabled, without a session
  // and not being dialled, marks it dialling and dialled before and returns its dial
  // configuration; otherwise none.
  [[nodiscard]] std::optional<GuildDialConfig> claim_outbound_dial(std::string_view peer_key);
  // Ends an attempt: the dialling mark goes; a failure is counted (saturating), becomes
  // the last error and, while no session is live, the last close.
  void finish_outbound_attempt(std::string_view peer_key, std::optional<GuildFailure> failure);
  // Ends a session's hold on its entry: with `only_if_ours`, a slot holding the session
  // of `generation` is emptied and `failure` becomes the last close; an empty slot takes
  // the failure whatever the flag; a slot holding another session is left alone. The
  // connector is woken in every case.
  void release_peer_session(std::string_view peer_key, bool only_if_ours, std::uint64_t generation,
                            GuildFailure failure);
  // Puts a registered session into its peer's slot (false when the peer is not
  // configured) and resets the connector's bookkeeping. Registration's last step.
  bool place_peer_session(std::string_view peer_key, GuildPeerSession session);

  // Registers a session that passed the handshake and queues its attach snapshot
  // (guild_presence.hpp), all under the peer table's lock, so no other session of the
  // peer registers and no live announcement reaches it before its snapshot. Refusals:
  // NotRegistered (no entry), PeerDisabled, ClusterIneligible, SameLinkCluster (the peer
  // is this server or one of its link cluster), DuplicateConnection (a live session wins
  // the duplicate rule), ResourceLimit (the snapshot does not fit the byte budget). The
  // duplicate rule keeps the connection dialled by the server whose name sorts first
  // (the same dialler again: the newer one); a live session that loses is asked to close
  // with DuplicateConnection "duplicate". The session's attach generation on success.
  [[nodiscard]] std::expected<std::uint64_t, protocol::GuildCloseReason>
  attach_peer_session(const GuildHandshakeOutcome& outcome, const GuildPeerSender& sender,
                      std::shared_ptr<PeerCloseSignal> close_signal);
  // An administrator's "connect now": true when the peer is configured (its connector is
  // woken and dials at once unless something keeps it from dialling).
  bool request_connect(std::string_view hostname);
  // The peer's state for the administration views; "idle" for an unknown name,
  // "stalled" for a live session whose peer answers nothing past its ping deadline.
  [[nodiscard]] admin_api::GuildPeerStatus peer_status(std::string_view hostname) const;
  // Marks the live session `generation` of the peer stalled or answering again; false
  // when that session is not the live one or is marked so already.
  bool mark_peer_stalled(std::string_view peer_key, std::uint64_t generation, bool stalled);

  // Rebuilds the reserved server names from the identity and the peer table: empty
  // without peers, else the local name and abbreviation and each peer's host name and
  // abbreviation, lower-cased per character, "-" left out, the first of equal names kept.
  void refresh_server_names();
  [[nodiscard]] std::vector<std::string> reserved_server_names() const;

  // One guild operation-log event for `peer`: "guild.failed" carries the failure's
  // detail, "guild.refused" and "guild.disconnected" its by word and reason code.
  // Warning level except for dialing and connected, and for a disconnect by NormalClose.
  // A refused record writes "KESTRUM_OPERATION_LOG_DEGRADED event=<key>".
  void record_peer_event(GuildEventKind kind, std::string_view peer, GuildDirection direction,
                         const std::optional<GuildFailure>& failure) const;

  // ---- Guild users (guild_service_users.cpp) ----

  [[nodiscard]] GuildPresence& presence() noexcept { return presence_; }
  [[nodiscard]] const GuildPresence& presence() const noexcept { return presence_; }
  // The abbreviation the guild users of a registered peer carry: the one it sent when
  // that is a server label that, compared case-insensitively, names neither this server
  // nor another peer; else none.
  [[nodiscard]] std::optional<std::string> accepted_abbreviation(const GuildHandshakeOutcome& outcome) const;
  // Applies one announcement of the peer's session `generation` under the registry's
  // name-ownership lock: `reserved` holds the name keys found to be registered
  // accounts; a nick that carries a reserved server name never keeps its plain form. A
  // new user is published, a replaced one withdrawn first.
  GuildUpsertOutcome::Kind apply_peer_announce(std::string_view peer_key, std::uint64_t generation,
                                               const protocol::GuildUserAnnounce& announce,
                                               const std::set<std::string, std::less<>>& reserved);
  // Removes and withdraws the peer's user `nick`; nothing for an unknown one.
  void apply_peer_departure(std::string_view peer_key, std::uint64_t generation, std::string_view nick);
  // Guild users that left: hotlist sign-offs under their visible names (not for cloaked
  // users).
  void depart_peer_users(const std::vector<GuildUser>& users);
  // A new guild user: hotlist sign-ons under its visible name (not when cloaked).
  void publish_guild_user(const GuildUser& user);
  // The cluster list a live session of `generation` reported (9008); another
  // generation's is dropped.
  void store_peer_cluster(std::string_view peer_key, std::uint64_t generation, std::vector<std::string> servers);
  // One message, encoded and framed once, to every live peer session; a session whose
  // budget or closed queue refuses it is asked to close with ResourceLimit
  // "send-queue-overflow".
  // With `capability`, only the sessions that agreed on it.
  void broadcast_to_peers(const protocol::GuildMessage& message,
                          std::optional<protocol::CapabilityCode> capability = std::nullopt);
  // Whether any peer session could take a broadcast now.
  [[nodiscard]] bool has_live_peer() const;
  // Whether a failure report for the private message `sender` sent to `target` (the
  // nick its peer announced) is to be absorbed: true, taking one off the pair's count,
  // when the message went to the live session of `generation` in quiet mode.
  [[nodiscard]] bool consume_quiet_pair(std::string_view peer_key, std::uint64_t generation,
                                        std::string_view sender, std::string_view target);
  // The registered host name of a peer key; the key itself when it is unknown.
  [[nodiscard]] std::string peer_hostname(std::string_view peer_key) const;

  // ---- Peers' browses and searches (guild_share_query.hpp) ----

  // The local share index as the guild reaches it; the first installed stays. Null while
  // unset or gone: the peers' requests then end with code 3.
  bool install_share_query_provider(std::weak_ptr<GuildShareQueryProvider> provider) {
    return share_provider_.set(std::move(provider));
  }
  [[nodiscard]] std::shared_ptr<GuildShareQueryProvider> share_query_provider() const {
    return share_provider_.upgrade();
  }
  [[nodiscard]] GuildRequestTiming request_timing() const {
    const std::lock_guard lock(timing_mutex_);
    return timing_;
  }
  // Asks the live session of the peer to close with ResourceLimit "send-queue-overflow";
  // nothing without one.
  void disconnect_overflowed_peer(std::string_view peer_key);

  // ---- Searches and browses relayed to peers (guild_query_relay.hpp) ----

  // A live session as the relay of a local search or browse uses it.
  struct RelayPeer {
    std::string peer_key;
    std::string hostname;
    std::uint64_t generation = 0;
    GuildPeerSender sender;
    std::shared_ptr<PeerCloseSignal> close_signal;
    std::shared_ptr<GuildPendingQueries> pending;
  };
  // The live sessions that agreed on `capability` (every live one for none), only the
  // peer named `hostname` (any ASCII case) when one is given; in peer key order. Asked
  // for a capability (a new search or browse), a stalled session is left out: it would
  // hold the request until it answers again.
  [[nodiscard]] std::vector<RelayPeer> peers_for_relay(std::optional<protocol::CapabilityCode> capability,
                                                       std::optional<std::string_view> hostname = std::nullopt) const;
  // The table of the live session `generation` of the peer; null when that session is
  // not the live one.
  [[nodiscard]] std::shared_ptr<GuildPendingQueries> pending_queries_of(std::string_view peer_key,
                                                                       std::uint64_t generation) const;

  // ---- Running sessions (guild_service_peers.cpp) ----

  // Held by a guild connection past its handshake from registration to the end of its
  // teardown (its writer drained or given up), so that shutdown can wait until every
  // peer has been sent its close. Releasing it wakes the waiter.
  class SessionHold {
  public:
    SessionHold() = default;
    explicit SessionHold(GuildService* guild) : guild_(guild) {}
    SessionHold(SessionHold&& other) noexcept : guild_(std::exchange(other.guild_, nullptr)) {}
    SessionHold& operator=(SessionHold&&) = delete;
    SessionHold(const SessionHold&) = delete;
    ~SessionHold();

  private:
    GuildService* guild_ = nullptr;
  };
  [[nodiscard]] SessionHold hold_session();
  // The sessions holding on now.
  [[nodiscard]] std::size_t running_sessions() const;
  // Waits until no session holds on or `limit` passes on the guild clock; true when
  // none is left.
  [[nodiscard]] boost::asio::awaitable<bool> wait_for_sessions(std::chrono::nanoseconds limit);

  // The table itself, for the reload (guild_peers_load.cpp) and for tests; hold the lock
  // only for one short step.
  struct PeerTable {
    mutable std::mutex mutex;
    std::map<std::string, GuildPeerEntry, std::less<>> entries;
    std::uint64_t generations = 0; // registration counters, advanced on every attempt
    std::uint64_t sequences = 0;
  };
  [[nodiscard]] PeerTable& peer_table() noexcept { return peers_; }
  [[nodiscard]] const PeerTable& peer_table() const noexcept { return peers_; }

private:
  WatchValue<bool> peers_loaded_{true};
  // The local members of `channel` told of the user's join or part; nothing for a
  // cloaked user or one without a visible name.
  static void notify_channel_members(GuildChannelServices& channels, const GuildUser& user, std::string_view channel,
                                     bool joining);
  // The live session's sender and close signal of the peer when its session agreed on
  // `capability`; `note` runs on the session under the table's lock first.
  struct LiveSender {
    GuildPeerSender sender;
    std::shared_ptr<PeerCloseSignal> close_signal;
  };
  [[nodiscard]] std::optional<LiveSender> live_sender(std::string_view peer_key, protocol::CapabilityCode capability,
                                                      const std::function<void(GuildPeerSession&)>& note = {});
  // Queues, for every shared channel, a join (9020) per local member, then one per
  // member joined over a classic link (Console-level users and guild users left out),
  // and the topic (9024), and remembers the joins; false when the sender refuses one.
  // Nothing without channel services.
  [[nodiscard]] bool send_shared_channels(const GuildPeerSender& sender, std::string_view server_name);
  // Whether `sender` may speak to the guild: valid UTF-8 and no guild user's own name.
  [[nodiscard]] bool may_relay_for(std::string_view sender) const;
  // A link's text for a guild user, as a private message to its peer; true when `target`
  // is a guild-relayed user, with the line "KESTRUM_GUILD_DEGRADED error_id=" and
  // `undeliverable` when the peer did not take it.
  bool relay_linked_text(std::string_view sender, std::string_view target, std::string_view text,
                         std::string_view undeliverable);
  // Queues `message` to the peer of `peer_key` when its live session agreed on
  // `capability` and the message encodes; a peer whose budget refuses it is asked to close.
  [[nodiscard]] bool send_to_peer_user(std::string_view peer_key, protocol::CapabilityCode capability,
                                       const protocol::GuildMessage& message);

  GuildServiceParts parts_; // `identity` unused here: the live one is below
  mutable std::shared_mutex identity_mutex_;
  GuildIdentity identity_;

  PeerTable peers_;
  mutable std::shared_mutex names_mutex_;
  NamePatternList reserved_names_;
  mutable std::shared_mutex cluster_mutex_;
  std::vector<std::string> cluster_servers_;
  std::vector<std::string> ineligible_servers_;
  GuildPresence presence_;
  mutable std::mutex channel_services_mutex_;
  std::shared_ptr<GuildChannelServices> channel_services_;
  // (nick key, channel key) of every join relayed to the peers.
  mutable std::mutex memberships_mutex_;
  std::set<std::pair<std::string, std::string>, std::less<>> announced_memberships_;
  SetOnceWeak<GuildShareQueryProvider> share_provider_;
  SetOnceWeak<GuildTransferProvider> transfer_provider_;
  SetOnceWeak<GuildLinkRelayTarget> cluster_source_;
  mutable std::mutex link_relay_mutex_;
  LinkRelayPush link_relay_queue_;
  bool link_relay_closed_ = false;
  mutable std::mutex offline_mutex_;
  std::optional<MsgServDrop> offline_messages_;
  mutable std::mutex timing_mutex_;
  GuildRequestTiming timing_;
  mutable std::mutex running_mutex_;
  std::size_t running_ = 0;
  WatchValue<std::size_t> running_watch_{0};
};

} // namespace kestrum
