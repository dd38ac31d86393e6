#pragma once

// NetworkUserDirectory: the one table of users known from linked servers and guild
// peers, the concrete UserDirectory (user_directory.hpp) that the service start builds
// and installs in the session registry as its TransferDirectory.
//
// What it holds, keyed by nick key (nick_key) or link slot:
//   - owners: nick -> the link (id, slot) that owns the nick;
//   - main entries: nick -> the entry the owning link published;
//   - further terminals: nick -> the entries of the same nick on further link slots (a
//     user present on several servers), in the order they came;
//   - per link slot, the statistics the link last published and its route, each
//     remembering the link id that wrote it: an update or removal naming another link id
//     does not touch them, so a slot reused by a new link keeps the new link's entries;
//   - transfer totals kept for users who left (carried into the account store when a
//     user departs for good, departed_transfer_totals.hpp);
//   - the nicks each link id owns, and a change counter raised by every change.
// An owner record and a main entry are written and removed together. When an operation
// removes a main entry and the nick is still on further slots, the first of those is
// promoted: it becomes the main entry and its link the owner.
//
// Reads copy under the directory mutex and release it; the views of lookup_network_user
// then merge in the local share figures from the session registry (installed once with
// set_session_registry), so the directory lock and the registry lock are never held
// together. Changes that alter who owns a nick, or a level, take the ownership lock
// first: the session registry's lifecycle lock, shared with the login and level code.
// Users an operation removes leave their channels through the ChannelMembershipPort
// passed in, after the directory lock is released. The locks are std::mutex, which a
// failing holder releases as usual, so the design's "poisoned" results never occur.
//
// Thread-safe; every operation may run on any task or thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/read_mostly_mutex.hpp"
#include "core/link_slot.hpp"
#include "delivery/directory/channel_membership_port.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/transfer_directory.hpp"

namespace kestrum {

class SessionRegistry;

// What one link last published about itself (update_link_stats).
struct LinkStatistics {
  std::int64_t link_id = 0;
  std::uint64_t bytes = 0;  // the 64-bit figure: shared bytes
  std::int32_t users = 0;   // first 32-bit figure
  std::int32_t files = 0;   // second 32-bit figure
  std::int32_t third = 0;   // third 32-bit figure
  std::uint8_t flag = 0;

  friend bool operator==(const LinkStatistics&, const LinkStatistics&) = default;
};

// One linked server's statistics as it last published them, with the host name its
// route records (linked_server_statistics).
struct LinkedServerStatistics {
  std::int32_t link_slot = 0;
  std::string name;
  LinkStatistics stats;

  friend bool operator==(const LinkedServerStatistics&, const LinkedServerStatistics&) = default;
};

// The figures update_link_stats may change; absent ones are kept.
struct LinkStatisticsUpdate {
  std::optional<std::int64_t> users{};
  std::optional<std::int64_t> files{};
  std::optional<std::int64_t> bytes{};
  std::optional<std::int64_t> third{};
  std::optional<std::uint8_t> flag{}; // 2 is never stored
  bool reset = false;                 // start again from zeros carrying the given link id
};

// What removing a user from the directory came to.
struct RemovedRemoteEntry {
  NetworkUserView entry;
  bool still_present = false; // the nick remains in the directory (a record was promoted)
};

// The answers of upsert_remote_user.
struct RemoteUpsert {
  enum class Outcome : std::uint8_t { Inserted, Collision, Conflict };
  Outcome outcome = Outcome::Inserted;
  std::optional<NetworkUserView> removed; // Collision: the old user, now gone
};

// How a link's incoming users meet nicks that entries of other servers hold, in a
// projection (prepare_link_projection): by default the nick collides and both go; an
// incoming record of a key in `beside` joins them as one more terminal of the user; one
// of a key in `displacing` takes the nick, and the holders' entries go.
struct ProjectionClaims {
  std::set<std::string, std::less<>> beside{};
  std::set<std::string, std::less<>> displacing{};
};

// One settled total of a departed user (departed_transfer_totals.hpp).
struct SettledTransferTotals {
  std::string nick;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;

  friend bool operator==(const SettledTransferTotals&, const SettledTransferTotals&) = default;
};

// The nick keys one link owns, in the order they came, each once. A key is taken out
// through its own position, so a departure costs the same however many users the link
// has (a storm of departures from one link is not quadratic). A removed key leaves a gap
// that iteration skips; the gaps are closed once they outnumber the keys.
class LinkUserKeys {
  struct Slot {
    std::string key;
    bool held = true;
  };

public:
  LinkUserKeys() = default;
  // `keys` in order; a repeated key keeps its first place.
  explicit LinkUserKeys(std::vector<std::string> keys);

  // Appends `key`; a key already held keeps its place.
  void push_back(std::string key);
  // Takes `key` out; false when it is not held.
  bool erase(const std::string& key);
  [[nodiscard]] bool empty() const noexcept { return positions_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return positions_.size(); }
  // The keys in order.
  [[nodiscard]] std::vector<std::string> keys() const;

  class const_iterator {
  public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return at_->key; }
    pointer operator->() const { return &at_->key; }
    const_iterator& operator++() {
      ++at_;
      skip_gaps();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.at_ == b.at_;
    }

  private:
    friend class LinkUserKeys;
    const_iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip_gaps(); }
    void skip_gaps() {
      while (at_ != end_ && !at_->held) {
        ++at_;
      }
    }
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };
  [[nodiscard]] const_iterator begin() const {
    return {slots_.data(), slots_.data() + slots_.size()};
  }
  [[nodiscard]] const_iterator end() const {
    return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
  }

private:
  void close_gaps();

  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::size_t> positions_; // key -> its slot
};

// Everything the directory holds, as one value: a link synchronisation computes the new
// tables on a copy and stores the copy whole (LinkProjection, network_user_projection.hpp).
struct NetworkUserTables {
  // Who owns each nick: the link its record arrived through and its home-server slot.
  std::unordered_map<std::string, LinkSlot> owners;
  std::unordered_map<std::string, NetworkUserView> users;
  std::map<std::int32_t, LinkStatistics> stats;
  std::map<std::int32_t, LinkRoute> routes;
  std::unordered_map<std::string, std::vector<NetworkUserView>> terminals;
  std::unordered_map<std::string, RemoteTransferFigures> totals;
  std::map<std::int64_t, LinkUserKeys> users_by_link;
  // Records a synchronisation set aside while the local session of the same nick is being
  // cleaned up (LinkProjection), by nick key.
  std::map<std::string, std::vector<NetworkUserView>, std::less<>> parked;
  std::uint64_t changes = 0;

  // Drops `key` from the index list of `link_id`, and the list once it is empty.
  void unindex(std::int64_t link_id, const std::string& key);
};

class LinkProjection;

class NetworkUserDirectory final : public UserDirectory, public TransferDirectory {
public:
  // `ownership_lock`: the session registry's lifecycle mutex (a fresh one when none).
  explicit NetworkUserDirectory(std::shared_ptr<std::mutex> ownership_lock = nullptr);

  // Installs the session registry whose local figures views merge in; later calls leave
  // the first one.
  void set_session_registry(std::weak_ptr<const SessionRegistry> registry);

  // ---- Reads (UserDirectory) -------------------------------------------------------

  // The main entry with the transfer figures of the nick's further entries and kept
  // totals merged in, and the local share figures of the same nick added; none when
  // unknown (a suppressed entry is found).
  [[nodiscard]] std::optional<NetworkUserView>
  lookup_network_user(std::string_view nick) const override;
  // Like lookup_network_user without the merges, none when suppressed.
  [[nodiscard]] std::optional<NetworkUserView>
  lookup_network_user_location(std::string_view nick) const override;
  [[nodiscard]] std::vector<NetworkUserView>
  remote_user_entries(std::string_view nick) const override;
  [[nodiscard]] RemoteEntryRoutes remote_entry_routes(std::string_view nick) const override;
  [[nodiscard]] std::optional<LinkRoute> route_for_link(std::int32_t link_slot) const override;
  // Whether a remote entry was ever inserted (raised with the first, never lowered).
  [[nodiscard]] bool may_hold_remote_users() const noexcept override;
  // One location per remote entry (main entry first): link id, client, data port and
  // published IPv4 address.
  [[nodiscard]] std::vector<RemoteLocation> remote_locations(std::string_view nick) const override;
  // Local when the registry has a committed terminal of the nick, else Remote with the
  // owning link id, else NotOnline.
  [[nodiscard]] UserPresence find_user_presence(std::string_view nick) const override;
  [[nodiscard]] std::optional<UserLevel> remote_user_level(std::string_view nick) const override;
  // 0 without remote entries, else the largest terminal number among them plus one
  // (saturating).
  [[nodiscard]] std::uint64_t terminal_high_mark(std::string_view nick) const override;

  // The entry of the nick on `link_slot` (further terminals first, then the main entry).
  [[nodiscard]] std::optional<NetworkUserView> lookup_terminal_user(std::string_view nick,
                                                                    std::int32_t link_slot) const;
  // Every main entry with its key.
  [[nodiscard]] std::vector<std::pair<std::string, NetworkUserView>>
  users_snapshot() const override;
  // Every route, sorted by link slot.
  [[nodiscard]] std::vector<LinkRoute> link_routes_sorted() const override;
  [[nodiscard]] RemoteUsersSnapshot
  remote_users_snapshot(const std::set<std::int64_t>& excluded) const override;
  [[nodiscard]] std::uint64_t change_counter() const override;
  [[nodiscard]] LinkShareTotals sum_link_share_totals() const override;
  [[nodiscard]] LinkShareSums link_share_sums() const override;
  // The statistics of every linked server whose route and statistics carry one link id,
  // in link slot order.
  [[nodiscard]] std::vector<LinkedServerStatistics> linked_server_statistics() const;
  // A copy of every server's published statistics, by link slot, routed or not: the
  // entries the two sums above add up (the extended report's rows).
  [[nodiscard]] std::vector<std::pair<std::int32_t, LinkStatistics>> link_statistics() const;

  // ---- TransferDirectory -----------------------------------------------------------

  [[nodiscard]] std::optional<CarriedTransferRecord>
  carried_transfer_lookup(std::string_view username_key) override;
  [[nodiscard]] std::optional<NetworkUserTransferView>
  network_user_transfer_view(std::string_view username_key) override;
  [[nodiscard]] bool carry_local_transfer(std::string_view username_key,
                                          const CarriedTransferRecord& local) override;
  [[nodiscard]] bool clear_carried_transfer(std::string_view username_key) override;

  // ---- Maintenance (network_user_directory_maintenance.cpp) --------------------------
  // `channels` may be null (no channel registry); departures are handed to it after the
  // directory lock is released.

  // A published user: an unowned nick is inserted. A nick that is already owned is a
  // collision: the old user is removed (no promotion) and leaves its channels, and the
  // new record is dropped.
  RemoteUpsert upsert_remote_user(NetworkUserView user, ChannelMembershipPort* channels);
  // The same nick logged in on a further link slot (a user present on several servers):
  // an unowned nick is inserted as by upsert_remote_user; an owned one gets the record
  // as its entry for the record's slot (replacing an earlier one of that slot). False
  // when the record's slot is the owner's (use update_remote_user).
  bool add_remote_terminal(NetworkUserView user);
  // A republished user. Owned by another slot: that slot's further entry is replaced.
  // Owned by this slot: the main entry is replaced and, when the link id changed, the
  // nick moves to the new link's list. The points figures of the old record are carried
  // over. Answers the previous owner's link id; an unowned nick, or no entry on the
  // record's slot, hands the record back.
  std::variant<std::int64_t, NetworkUserView> update_remote_user(NetworkUserView user);
  // Removes the nick's entry on `link_slot` (a further entry; else the main entry when
  // the owner is that slot, with promotion). The totals of a record that is not
  // suppressed are kept. None: no entry on that slot.
  std::optional<RemovedRemoteEntry> remove_remote_terminal(std::string_view nick,
                                                           std::int32_t link_slot,
                                                           ChannelMembershipPort* channels);
  // remove_owned_user, as the ghost eviction asks it: true when the owner matched.
  [[nodiscard]] bool remove_remote_user(std::string_view nick, std::int64_t link_id,
                                        std::int32_t link_slot,
                                        ChannelMembershipPort* channels) override {
    return remove_owned_user(nick, link_id, link_slot, channels).has_value();
  }
  // Removes the main entry only when exactly that link owns it (promotion applies).
  // None when the owner did not match; else whether the nick is gone.
  std::optional<bool> remove_owned_user(std::string_view nick, std::int64_t link_id,
                                        std::int32_t link_slot, ChannelMembershipPort* channels);
  // Records the route of a link slot (the link side, when a link logs in).
  void set_link_route(LinkRoute route);
  // 0 renamed (or unchanged); 1 unknown slot or another link id.
  std::uint8_t rename_link_route(std::int32_t link_slot, std::int64_t link_id,
                                 std::string second_text);
  // 1 applied (a slot without statistics starts its entry with the link id); 0 refused
  // (another link id, or a negative figure: nothing changes).
  std::uint8_t update_link_stats(std::int32_t link_slot, std::int64_t link_id,
                                 const LinkStatisticsUpdate& update);
  // The slot's statistics when its route and statistics both carry that link id.
  [[nodiscard]] std::optional<LinkStatistics> link_stats(std::int32_t link_slot,
                                                         std::int64_t link_id) const;
  // The points figures of the nick's entry on that link; the updated copy, or none.
  std::optional<NetworkUserView> apply_remote_points(std::string_view nick, std::int64_t link_id,
                                                     std::int32_t link_slot, std::int64_t balance,
                                                     std::int64_t second, std::int64_t third);
  // 0 stored (an entry set below Moderator is no longer cloaked); 1 nothing to do (acting
  // level below Moderator, the new level not below the acting one, or the current level
  // not below it); 2 actor or target does not match.
  std::uint8_t set_remote_level(std::string_view target, std::int64_t link_id,
                                std::int32_t link_slot, UserLevel expected, UserLevel next,
                                UserLevel acting, const std::optional<RemoteActor>& actor) override;
  // The muzzle flag of the nick's entry on that link (the main entry or a further one):
  // 0 changed, 1 already `muzzled`, 2 no such entry or its flag is not `expected`.
  std::uint8_t set_remote_link_speed(std::string_view nick, std::int64_t link_id,
                                     std::int32_t link_slot, std::uint8_t speed) override;
  std::uint8_t set_remote_muzzled(std::string_view nick, std::int64_t link_id,
                                  std::int32_t link_slot, bool expected, bool muzzled) override;
  std::uint8_t apply_remote_user_mode(std::string_view nick, std::int64_t link_id,
                                      std::int32_t link_slot, std::string_view mode_text) override;
  RemoteCloakOutcome set_remote_cloak_state(std::string_view nick, std::int64_t link_id,
                                            std::int32_t link_slot,
                                            std::optional<bool> cloaked) override;
  std::uint8_t set_remote_data_port(std::string_view nick, std::int64_t link_id,
                                    std::int32_t link_slot, std::uint16_t port) override;
  std::uint8_t set_remote_share_counts(std::string_view nick, std::int64_t link_id,
                                       std::int32_t link_slot,
                                       const std::array<std::int64_t, 4>& counts) override;
  std::uint8_t apply_remote_state_update(std::string_view nick, std::int64_t link_id,
                                         std::int32_t link_slot,
                                         const RemoteStateUpdate& update) override;
  // Marks the main entry and every further entry of the nick; the change counter stays
  // (no one's ownership or view changes).
  std::size_t mark_remote_user_killed(std::string_view nick,
                                      std::chrono::steady_clock::time_point now) override;
  // The entry's published password: 1 found, 0 no such entry on that link.
  std::uint8_t set_remote_password(std::string_view nick, std::int64_t link_id,
                                   std::int32_t link_slot, std::string credential) override;
  // 0 reset to User (and uncloaked); 1 already User; 2 acting level below Moderator, or
  // the target not below it; 3 actor or target does not match.
  std::uint8_t reset_remote_level(std::string_view target, std::int64_t link_id,
                                  std::int32_t link_slot, UserLevel acting,
                                  const std::optional<RemoteActor>& actor);
  // reset_remote_level, as an operator's unregister asks it.
  [[nodiscard]] std::uint8_t mark_remote_unregistered(std::string_view nick, std::int64_t link_id,
                                                      std::int32_t link_slot, UserLevel acting,
                                                      const std::optional<RemoteActor>& actor) override {
    return reset_remote_level(nick, link_id, link_slot, acting, actor);
  }
  [[nodiscard]] std::vector<std::string> users_of_link(std::int64_t link_id) const;

  // ---- For the holder of the ownership lock ------------------------------------------
  // The link sink settles who owns a nick and changes the directory in one decision under
  // the ownership lock; these take only the directory mutex (the ones above that share a
  // name take the ownership lock first and then do the same).

  RemoteUpsert upsert_remote_user_held(NetworkUserView user, ChannelMembershipPort* channels);
  bool add_remote_terminal_held(NetworkUserView user);
  std::optional<RemovedRemoteEntry> remove_remote_terminal_held(std::string_view nick,
                                                                std::int32_t link_slot,
                                                                ChannelMembershipPort* channels);
  // Removes every entry of the nick, keeping the totals of those not suppressed; answers
  // the removed entries (empty when the nick is unowned).
  std::vector<NetworkUserView> remove_remote_user_held(std::string_view nick,
                                                       ChannelMembershipPort* channels);
  // A newcomer that takes the nick over: an unowned nick is inserted (none answered);
  // otherwise the main entry is replaced and answered (the points figures carried over
  // from an entry of the same server), a further entry of the newcomer's server dropped,
  // and the nick moved to the newcomer's link's list. Other further entries stay.
  std::optional<NetworkUserView> replace_remote_user_held(NetworkUserView user);
  // Every entry that arrived through `link_id` (with `server`: only those whose home
  // server it is), and the routes and statistics recorded through the link (of that
  // server); promotion applies and the totals of removed records are kept. Answers the
  // removed entries; their channels are the caller's.
  std::vector<NetworkUserView> remove_link_entries_held(std::int64_t link_id,
                                                        std::optional<std::int32_t> server);

  // ---- Link synchronisation (network_user_projection.cpp) ----------------------------

  // Locks the directory and computes, on a copy, the tables after link `link_id`'s user
  // snapshot `incoming` replaces what that link reported before (LinkProjection says how
  // collisions are settled). `cleanup_keys`: nick keys whose local sessions the caller
  // is cleaning up; a record of such a nick at another terminal is parked instead of
  // projected (empty: parking off). `claims`: nick keys whose incoming record meets an
  // entry of another server otherwise than by colliding. The caller holds the ownership
  // lock when it needs nick ownership settled against logins; this takes only the
  // directory mutex.
  [[nodiscard]] LinkProjection prepare_link_projection(std::int64_t link_id,
                                                       std::vector<NetworkUserView> incoming,
                                                       const std::set<std::string, std::less<>>& cleanup_keys,
                                                       const ProjectionClaims& claims = {});
  // The records parked for the nick key (a copy).
  [[nodiscard]] std::vector<NetworkUserView> parked_records(std::string_view key) const;
  // 1 when one of the nick's entries belongs to the link id, else 0.
  [[nodiscard]] std::uint8_t present_via_link(std::string_view nick, std::int64_t link_id) const;
  // The totals kept for the record's nick, with the record's own figures merged in when
  // asked; none when there is nothing.
  [[nodiscard]] std::optional<RemoteTransferFigures>
  transfer_totals_of(const NetworkUserView& user, bool include_own) const;

private:
  friend class LinkProjection;
  using Owner = LinkSlot;
  // With the directory lock held: removes the main entry, owner and index entry of
  // `key`; promotes when asked. Answers the removed main entry.
  std::optional<NetworkUserView> remove_main_locked(const std::string& key, bool promote);
  void promote_locked(const std::string& key);
  // With the directory lock held: stores `user` as the main entry of `key`, which has no
  // owner yet, with its owner and index entry.
  void insert_main_locked(const std::string& key, NetworkUserView user);
  void keep_totals_locked(const std::string& key, const NetworkUserView& removed);
  // With the directory lock held: the entry of `key` on that link (the main entry when
  // the link owns it, else a further one), null when there is none.
  NetworkUserView* entry_on_link_locked(const std::string& key, std::int64_t link_id,
                                        std::int32_t link_slot);
  // Takes the directory lock and answers `change(entry)` for that entry, or `missing`.
  template <class Result, class Change>
  Result with_entry_on_link(std::string_view nick, std::int64_t link_id, std::int32_t link_slot,
                            Result missing, Change&& change);
  // with_entry_on_link storing `value` in `field`: 1 (a change when it differed), or 0.
  template <class T>
  std::uint8_t replace_on_link(std::string_view nick, std::int64_t link_id, std::int32_t link_slot,
                               T NetworkUserView::*field, T value);
  // Whether the actor (when named) and the target match for a level change.
  [[nodiscard]] bool level_change_matches_locked(const std::string& target_key,
                                                 std::int64_t link_id, std::int32_t link_slot,
                                                 UserLevel acting,
                                                 const std::optional<RemoteActor>& actor) const;
  // Takes the ownership and directory locks and answers `change(entry)` for the target's
  // main entry when the actor and target match a level change, else `mismatch`.
  template <class Change>
  std::uint8_t change_remote_level(std::string_view target, std::int64_t link_id,
                                   std::int32_t link_slot, UserLevel acting,
                                   const std::optional<RemoteActor>& actor, std::uint8_t mismatch,
                                   Change&& change);

  std::shared_ptr<std::mutex> ownership_;
  // Every private message to or from a linked user reads the tables here, on whichever
  // loop it runs, and logins and link records change them: the lookups take it shared.
  mutable ReadMostlyMutex mutex_;
  NetworkUserTables tables_;
  // Raised (note_remote_entry_locked) by every insert of a main or further entry, before
  // the entry goes in, and by a link projection's commit that stores any user; a path
  // that inserted without it would hide its users from the message paths, which a debug
  // build reports.
  std::atomic<bool> remote_users_seen_{false};
  void note_remote_entry_locked() noexcept {
    remote_users_seen_.store(true, std::memory_order_release);
  }
  mutable std::mutex registry_mutex_;
  std::weak_ptr<const SessionRegistry> registry_;
  bool registry_set_ = false;
};

} // namespace kestrum
