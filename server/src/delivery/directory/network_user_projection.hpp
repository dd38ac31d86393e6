#pragma once

// LinkProjection: a linked server's user snapshot laid over the network user directory
// (network_user_directory.hpp) as one change. NetworkUserDirectory::prepare_link_projection
// locks the directory, copies its tables, drops from the copy everything the link
// reported before and then projects the snapshot's records in order:
//
//   - a nick refused earlier in this snapshot stays refused (its further records dropped);
//   - a nick the caller is cleaning up locally, already located at another terminal, is
//     parked (set aside under its key) instead of projected; a parked record of the same
//     terminal it replaces is "superseded";
//   - a nick given twice at different terminals is a collision: neither record stays,
//     unless the caller's claims let it stand beside (then the second is a further
//     terminal);
//   - a nick the directory located before: its old entry goes. Behind another link it is
//     "displaced" (this link takes the user over); at the same terminal "re-announced",
//     at another "replaced" and then refused as a collision, unless the caller's claims
//     say otherwise: a claim to stand beside keeps the old entry and adds the record as
//     a further terminal; a claim to displace stores the record in its place (the old
//     entry's further terminals replaced too);
//   - otherwise the record is stored for this link.
// A user's location is (link id, terminal), the terminal being the record's link slot.
//
// The queries read the computed tables, the caller adds the snapshot's routes (set_route),
// and commit() stores the tables whole and releases the directory. Dropping an
// uncommitted projection leaves the directory as it was. Nothing else reads or changes
// the directory meanwhile, so the projection holds the directory mutex from prepare to
// commit or drop: keep that short, take no other lock in between (the channel prepare
// takes none; the channel install runs after the commit), and commit or drop on the
// thread that prepared, without suspending.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "delivery/directory/network_user_directory.hpp"
#include "delivery/directory/user_directory.hpp"

namespace kestrum {

// Where one user behind a link is: its nick, the link its record arrived through and its
// terminal there (the record's link slot).
struct LinkedUserLocation {
  std::string nick{};
  std::int64_t link_id = 0;
  std::int32_t terminal = 0;

  friend bool operator==(const LinkedUserLocation&, const LinkedUserLocation&) = default;
};

// Users of the link whose record came or went: gone holds the previous records of users
// that disappeared or moved to another terminal, arrived the records of users that are
// new or moved.
struct ChangedLinkUsers {
  std::vector<NetworkUserView> gone{};
  std::vector<NetworkUserView> arrived{};
};

class LinkProjection {
public:
  LinkProjection(LinkProjection&&) noexcept = default;
  LinkProjection& operator=(LinkProjection&&) noexcept = default;
  LinkProjection(const LinkProjection&) = delete;
  LinkProjection& operator=(const LinkProjection&) = delete;
  ~LinkProjection() = default;

  [[nodiscard]] std::int64_t link_id() const noexcept { return link_id_; }
  // Nicks (as received) refused because the snapshot or the directory holds them at
  // another terminal, once each.
  [[nodiscard]] const std::vector<std::string>& collided_nicks() const noexcept {
    return collided_;
  }
  [[nodiscard]] const std::vector<NetworkUserView>& displaced_records() const noexcept {
    return displaced_;
  }
  [[nodiscard]] const std::map<std::string, NetworkUserView>& reannounced_records() const noexcept {
    return reannounced_;
  }
  [[nodiscard]] const std::vector<NetworkUserView>& replaced_records() const noexcept {
    return replaced_;
  }
  [[nodiscard]] const std::vector<LinkedUserLocation>& superseded_parked() const noexcept {
    return superseded_;
  }

  // By nick key: the link's users before (its earlier records, then the displaced,
  // replaced and re-announced ones, a later one replacing an earlier) and after
  // (link_users; the first record of a key kept).
  [[nodiscard]] std::pair<std::map<std::string, NetworkUserView>,
                          std::map<std::string, NetworkUserView>>
  users_before_and_after() const;
  // The link's records after the projection: those stored for it, in snapshot order,
  // then its parked ones.
  [[nodiscard]] std::vector<NetworkUserView> link_users() const;
  // The displaced, replaced and superseded users located behind another link: the
  // linked channel members this snapshot takes over.
  [[nodiscard]] std::vector<LinkedUserLocation> claimed_users() const;
  // For every nick of the link before or after: unchanged when both records exist at
  // one terminal, else the old one gone and the new one arrived.
  [[nodiscard]] ChangedLinkUsers changed_users() const;

  // Records a route in the new tables (the snapshot's servers).
  void set_route(LinkRoute route);
  // Stores the new tables and releases the directory.
  void commit() &&;

private:
  friend class NetworkUserDirectory;
  LinkProjection(NetworkUserDirectory& directory, std::unique_lock<ReadMostlyMutex> lock,
                 std::int64_t link_id)
      : directory_(&directory), lock_(std::move(lock)), link_id_(link_id) {}

  NetworkUserDirectory* directory_;
  std::unique_lock<ReadMostlyMutex> lock_;
  std::int64_t link_id_;
  NetworkUserTables tables_;              // the new state
  std::vector<std::string> earlier_keys_; // the link's nick keys before
  std::vector<std::string> collided_;
  std::vector<NetworkUserView> displaced_;
  std::map<std::string, NetworkUserView> reannounced_;
  std::vector<NetworkUserView> replaced_;
  std::vector<LinkedUserLocation> superseded_;
};

} // namespace kestrum
