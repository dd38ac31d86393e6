#pragma once

// The registry's in-memory state: one record per session that takes part in the backup
// exchange, the pending placements and relays that wait for a client or a linked
// server, the device index of the devices sessions serve, and the queues of notices
// for linked servers that the end of every operation sends. Everything here is guarded
// by the registry lock (vwb_registry.hpp); nothing has a lock of its own.
//
// Copy, then commit: an operation that changes bindings together with the database
// copies `table` (the records with the device index and the online owners), works on
// the copy and installs it only after its COMMIT, so a failure leaves memory as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/network_address.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/link_tables.hpp"
#include "vwb/registry/storage/participant_state.hpp"

namespace kestrum {

// Who sends a client backup request: what the session driver hands over with each one.
struct VwbSessionIdentity {
  std::string username; // as the user logged in
  SessionHandle session;
  std::optional<BudgetedSender> outbox; // none: frames outside replies reach nobody
  std::uint64_t payload_limit = 0;      // the largest payload of one frame to the session
  std::uint8_t flag = 0;                // set for a session the extension admitted
  IpAddress address;
};

// A register-roots request (9334) waiting until the session proves it holds the file.
struct VwbParkedRegistration {
  BackupKey32 root{};
  BackupKey16 object_key{};
  std::uint64_t size = 0;
  friend bool operator==(const VwbParkedRegistration&, const VwbParkedRegistration&) = default;
};

// One session's backup state, made by its first 9330 and removed by the leave step.
struct VwbSessionRecord {
  std::optional<std::int64_t> owner;    // the bound backup owner
  std::optional<std::uint64_t> offered; // bytes the device offers; none for "-"
  std::string user_key;                 // the username key of the registry database
  std::string username;                 // as shown in log lines
  std::uint64_t generation = 0;         // orders the sessions of one device by age
  std::optional<BudgetedSender> outlet; // frames pushed outside a reply
  std::uint64_t payload_budget = 0;
  std::uint64_t catalog_refusals = 0; // catalog uploads refused as too large
  IpAddress address;
  std::uint8_t flag = 0;
  std::optional<BackupKey16> device;    // the PC the session runs on
  std::optional<BackupKey32> challenge; // of the owner listing, for an owner proof
  std::set<BackupKey32> holder_roots;   // shared files the session is a registered holder of
  std::set<BackupKey32> proved_roots; // shared files the session proved to hold
  // Oldest first, at most one per object key.
  std::vector<VwbParkedRegistration> parked;

  [[nodiscard]] static VwbSessionRecord from_identity(const VwbSessionIdentity& identity);
};

// Where a holder's device is.
enum class VwbHolderKind : std::uint32_t {
  Session = 0,      // a session's device on this server
  LinkedDevice = 1, // a linked server's device
};

// Where a pending placement's fragment is to be held.
struct VwbPlacementHolder {
  VwbHolderKind kind = VwbHolderKind::Session;
  std::int32_t link = 0;  // LinkedDevice: the link that announced the device
  SessionHandle session;  // Session: the holder's session
  BackupKey16 pc_id{};    // LinkedDevice: the device's PC id
  std::int64_t owner_id = 0;
  BackupKey32 owner_key{};
  std::int64_t device_id = 0;
};

// An offer of a holder for one fragment, alive in memory until the fragment is
// confirmed, withdrawn or 1800 s old.
struct VwbPendingPlacement {
  VwbPlacementHolder holder;
  SessionHandle placer;
  std::int64_t placer_owner_id = 0;
  BackupKey16 placer_pc_id{};
  BackupKey16 unit_key{};
  std::uint64_t unit_size = 0;
  std::uint64_t fragment_size = 0; // reserved on the holder device
  std::int64_t created_at = 0;     // Unix seconds of the offer
  std::uint8_t state = 0;          // 0 offered, 1 accepted
  std::uint8_t fragment_index = 0;
  BackupKey32 merkle_root{};
  std::uint8_t reach = 0; // 0 data port, 1 firewalled, 2 no address
};

// A device message relayed to a local session for a linked server.
struct VwbPendingRelay {
  std::int32_t link = 0;
  SessionHandle receiver;
  bool relayed = false; // a fragment write is expected (expected_size holds)
  std::int64_t created_at = 0;
  std::uint64_t expected_size = 0;
  BackupKey32 fragment_hash{}; // the notice's fragment hash, or a provide's content hash
};

// A (key, link) pair waiting for its 8046 notice at the end of the operation.
struct VwbLinkNotice {
  BackupKey16 key{};
  std::int32_t link = 0;
  friend bool operator==(const VwbLinkNotice&, const VwbLinkNotice&) = default;
};

// A device that a session serves: (owner id, PC id).
using VwbDeviceKey = std::pair<std::int64_t, BackupKey16>;

// A block proof a holder session was asked for and has not answered yet.
struct VwbProofChallenge {
  std::int64_t fragment_id = 0;
  BackupKey32 merkle_root{};
  std::uint64_t size = 0;
  std::uint64_t block = 0;
  std::int64_t deadline = 0;
  friend bool operator==(const VwbProofChallenge&, const VwbProofChallenge&) = default;
};

// When a serving session is challenged next (none: its device holds nothing), and the
// challenge it owes.
struct VwbProofSchedule {
  std::optional<std::int64_t> next_due;
  std::optional<VwbProofChallenge> pending;
  friend bool operator==(const VwbProofSchedule&, const VwbProofSchedule&) = default;
};

// The part of the state that "copy, then commit" copies.
struct VwbSessionTable {
  std::unordered_map<SessionHandle, VwbSessionRecord, SessionHandleHash> records;
  std::map<VwbDeviceKey, SessionHandle> device_index;
  std::set<std::int64_t> online_owners;
  // (owner id, PC id) pairs of the holders online through a bound session.
  std::set<VwbDeviceKey> holder_presence;
  // The proof schedule of every session that serves a device.
  std::map<SessionHandle, VwbProofSchedule> challenges;
};

// A holder device's fragment report in progress (9353), from its part 0 to its last.
struct VwbFragmentReport {
  bool ledger = false;
  std::uint64_t parts = 0;
  std::uint64_t next_part = 0;
  std::set<BackupKey32> roots; // reported roots the device holds in the registry
};

// A session's catalog upload in progress (9370): chunks are stored under the upload key,
// or, once the upload was refused, read and dropped until its last chunk.
struct VwbCatalogUpload {
  bool storing = true;
  std::uint64_t revision = 0;
  std::uint64_t chunks = 0;
  std::uint64_t next = 0; // the sequence number expected next
  BackupKey16 upload_key{};
  BackupKey16 pc_id{};
};

// A provider's promise to hand one fragment (or, as holder of a shared object, the whole
// file) to a requester restoring an object; both sides learn its id.
struct VwbProvideTicket {
  enum class Kind : std::uint8_t { Fragment, Holder };
  Kind kind = Kind::Fragment;
  std::int64_t fragment_id = 0; // Fragment: the fragment's row
  bool behind_link = false;     // the provider is a linked server's device
  std::int32_t link = 0;        // behind_link: the provider's link
  SessionHandle provider;       // !behind_link: the provider's session
  SessionHandle requester;
  std::int64_t owner_id = 0; // the requester's owner
  BackupKey16 object_key{};
  std::uint64_t object_size = 0;
  std::int64_t provider_owner_id = 0;
  BackupKey16 provider_pc{};
  std::uint64_t offered_size = 0; // the fragment's size, or the object's for a holder
  BackupKey32 content{};          // the fragment's merkle root, or the share hash
  std::int64_t issued_at = 0;     // Unix seconds
  std::uint8_t state = 0;         // 0 issued, 1 read at least once
  std::uint8_t reach = 0;         // 0 data port, 1 firewalled, 2 no address
};

// How long a provide ticket is announced to live, and how long an unread one is kept.
inline constexpr std::int64_t kProvideTicketLifetime = 1800;

// Keyed maps are ordered: relay keys come from linked servers, and ordered walks keep
// the notices of one operation in a fixed order.
using VwbPlacementMap = std::map<BackupKey16, VwbPendingPlacement>;

struct VwbRegistryTables {
  VwbSessionTable table;
  VwbPlacementMap placements;
  std::map<BackupKey16, VwbPendingRelay> relays;
  std::vector<VwbLinkNotice> withdrawn_placements;
  std::vector<VwbLinkNotice> ticket_notices;
  std::map<SessionHandle, VwbFragmentReport> fragment_reports;
  std::map<SessionHandle, VwbCatalogUpload> catalog_uploads;
  std::map<BackupKey16, VwbProvideTicket> tickets;
  VwbLinkTables links;
  VwbServerParticipant participant; // the server's own storage
};

// What the reads of an operation see: the live tables, or a copy of the session table
// that is not installed yet with the live placements and linked devices.
struct VwbStateView {
  VwbStateView(const VwbRegistryTables& state) noexcept // NOLINT(google-explicit-constructor)
      : table(state.table), placements(state.placements), links(state.links) {}
  VwbStateView(const VwbSessionTable& copy, const VwbRegistryTables& live) noexcept
      : table(copy), placements(live.placements), links(live.links) {}
  const VwbSessionTable& table;
  const VwbPlacementMap& placements;
  const VwbLinkTables& links;
};

// Removes the placements made 1800 s or more before `now` (saturating), queueing a
// withdrawn notice for each accepted placement on a linked server's device.
void evict_stale_placements(VwbRegistryTables& state, std::int64_t now);
// The same, the relayed relays of that age, and the provide tickets issued that long ago
// and never read (a drop notice queued for a provider behind a link).
void evict_stale_entries(VwbRegistryTables& state, std::int64_t now);

// Removes the provide tickets `gone` picks, queueing a drop notice for each provider
// behind a link (it is told to forget its ticket).
template <class Pick>
void drop_tickets(VwbRegistryTables& state, Pick gone) {
  for (auto it = state.tickets.begin(); it != state.tickets.end();) {
    if (!gone(it->second)) {
      ++it;
      continue;
    }
    if (it->second.behind_link) {
      state.ticket_notices.push_back(VwbLinkNotice{it->first, it->second.link});
    }
    it = state.tickets.erase(it);
  }
}

// Removes every provide ticket that `session` asked for or provides, queueing a drop
// notice for each provider behind a link.
void release_session_tickets(VwbRegistryTables& state, const SessionHandle& session);

// Removes one placement, queueing its withdrawn notice when it was accepted on a linked
// server's device.
void withdraw_placement(VwbRegistryTables& state, const BackupKey16& key);

} // namespace kestrum
