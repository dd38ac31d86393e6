#pragma once

// The values that travel between linked servers in the backup link messages 8041 to 8047:
// one registry record (VwbLinkRecord), a catalog chunk as read, the hello, the PC
// announcements, the relayed requests and their replies. Plain values; the codec that
// writes and reads them is link_record_codec.hpp and link_message_codec.hpp.
//
// Fields without a stated type are non-negative signed 64-bit values (times as stored,
// byte counts, sync revisions). Unsigned amounts are what a peer may send; the apply
// clamps them to 2^63 - 1 before it binds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_change.hpp"

namespace kestrum {

namespace vwb_link {

struct Ledger {
  BackupKey16 ledger_key{};
  BackupKey32 mark_key{};
  std::uint64_t owner_count = 0;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

struct Owner {
  std::int64_t sync_revision = 0;
  VwbOwnerIdentity identity;
  std::int64_t last_seen_at = 0;
  std::int64_t created_at = 0;
  std::optional<VwbClearRequest> clear;
  std::optional<std::string> credential_id;
  std::optional<std::int64_t> superseded_at;
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Tally {
  VwbOwnerIdentity identity;
  BackupKey16 server_key{};
  std::int64_t accept_bytes = 0;
  std::int64_t alias_bytes = 0;
  std::int64_t assist_bytes = 0;
  std::int64_t restore_bytes = 0;
  std::int64_t deducted_bytes = 0;
  friend bool operator==(const Tally&, const Tally&) = default;
};

struct Device {
  std::int64_t sync_revision = 0;
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  std::uint64_t provided_bytes = 0;
  double online_rate = 0.0; // 0 to 1
  bool rate_online = false;
  std::int64_t rate_updated_at = 0;
  std::int64_t storage_seen_at = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Object {
  std::int64_t sync_revision = 0;
  VwbOwnerIdentity identity;
  BackupKey16 object_key{};
  std::optional<BackupKey32> share_hash; // present: a shared object; none: private
  BackupKey16 pc_id{};
  std::uint64_t size_bytes = 0;
  std::uint64_t required_count = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const Object&, const Object&) = default;
};

struct Fragment {
  std::int64_t sync_revision = 0;
  VwbOwnerIdentity identity; // the object's owner
  BackupKey16 object_key{};
  std::uint8_t fragment_index = 0; // 0 to 254 on the wire
  VwbOwnerIdentity holder;         // the owner of the holding device
  BackupKey16 pc_id{};             // the holding device
  std::uint64_t size_bytes = 0;    // never 0 on the wire
  BackupKey32 merkle_root{};
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_proved_at;
  std::optional<std::uint64_t> pending_proof_block;
  std::uint64_t unanswered_disconnects = 0;
  std::optional<std::int64_t> absent_at;
  std::int64_t earned_bytes = 0;
  std::optional<std::int64_t> decay_started_at;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

struct Holder {
  std::int64_t sync_revision = 0;
  VwbOwnerIdentity identity; // the owner of the holding device
  BackupKey16 pc_id{};
  BackupKey32 share_hash{};
  std::optional<std::int64_t> last_proved_at;
  std::int64_t earned_bytes = 0;
  std::optional<std::int64_t> decay_started_at;
  std::int64_t pc_seen_at = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

struct Decay {
  VwbOwnerIdentity identity;
  BackupKey16 source_key{};
  std::int64_t earned_bytes = 0; // at least 1 on the wire
  std::int64_t decay_started_at = 0;
  friend bool operator==(const Decay&, const Decay&) = default;
};

struct Catalog {
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  std::uint64_t revision = 0;
  std::string body;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct KeyShare {
  VwbOwnerIdentity identity;
  std::uint64_t revision = 0;
  std::string share;
  friend bool operator==(const KeyShare&, const KeyShare&) = default;
};

struct Tombstone {
  RecordKind kind = RecordKind::Owner;
  std::int64_t sync_revision = 0;
  std::string record_key;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

// A catalog chunk as read from an 8042 body: `chunk` views the body it was read from.
struct CatalogChunk {
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  std::uint64_t revision = 0;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string_view chunk;
  friend bool operator==(const CatalogChunk&, const CatalogChunk&) = default;
};

struct Hello {
  std::uint64_t version = 0;
  std::optional<BackupKey16> server_key; // none: the sender has the exchange switched off
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct PcIn {
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  bool flag = false;
  std::uint32_t first = 0;
  std::uint16_t second = 0;
  std::optional<BackupKey32> hash;
  friend bool operator==(const PcIn&, const PcIn&) = default;
};
struct PcOut {
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  friend bool operator==(const PcOut&, const PcOut&) = default;
};
struct Roots {
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  std::vector<BackupKey32> roots; // at least one
  friend bool operator==(const Roots&, const Roots&) = default;
};
using PcAnnouncement = std::variant<PcIn, PcOut, Roots>;

enum class RelayRole : std::uint8_t { Fragment, Holder };

struct RelayPc {
  BackupKey16 relay_key{};
  std::uint16_t message_type = 0; // 9342 or 9362 (holder: 9362 only)
  RelayRole role = RelayRole::Fragment;
  VwbOwnerIdentity identity;
  BackupKey16 pc_id{};
  std::string payload; // not empty
  friend bool operator==(const RelayPc&, const RelayPc&) = default;
};
struct RelayData {
  BackupKey16 relay_key{};
  std::uint64_t offset = 0;
  std::string data; // not empty
  friend bool operator==(const RelayData&, const RelayData&) = default;
};
struct RelayGet {
  BackupKey16 relay_key{};
  BackupKey32 hash{};
  std::uint64_t start = 0; // below end
  std::uint64_t end = 0;
  friend bool operator==(const RelayGet&, const RelayGet&) = default;
};
struct RelayDrop {
  BackupKey16 relay_key{};
  friend bool operator==(const RelayDrop&, const RelayDrop&) = default;
};
using RelayRequest = std::variant<RelayPc, RelayData, RelayGet, RelayDrop>;

struct RelayReply {
  BackupKey16 relay_key{};
  std::uint16_t message_type = 0; // 9344 or 9365
  std::string payload;            // not empty
  friend bool operator==(const RelayReply&, const RelayReply&) = default;
};
struct RelayGone {
  BackupKey16 relay_key{};
  friend bool operator==(const RelayGone&, const RelayGone&) = default;
};
using RelayAnswer = std::variant<RelayReply, RelayGone>;

} // namespace vwb_link

// One registry record in transit, in the order of its variants.
using VwbLinkRecord =
    std::variant<vwb_link::Ledger, vwb_link::Owner, vwb_link::Tally, vwb_link::Device,
                 vwb_link::Object, vwb_link::Fragment, vwb_link::Holder, vwb_link::Decay,
                 vwb_link::Catalog, vwb_link::KeyShare, vwb_link::Tombstone>;

} // namespace kestrum
