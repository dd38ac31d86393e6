#pragma once

// What the registry keeps of its linked servers: the devices they announced as online
// with them (8045), and whether this server has joined a linked server's ledger.
// Guarded by the registry lock with the other tables.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "registry/session_handle.hpp"
#include "vwb/records/backup_key_columns.hpp"

namespace kestrum {

// (user-name key, owner key, PC id) of a device behind a link.
using VwbLinkedDeviceKey = std::tuple<std::string, BackupKey32, BackupKey16>;

struct VwbLinkedDevice {
  std::int32_t link = 0; // the server that announced it last
  bool flag = false;     // the device serves storage there
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::optional<BackupKey32> value;
  std::set<BackupKey32> roots;
  friend bool operator==(const VwbLinkedDevice&, const VwbLinkedDevice&) = default;
};

// A catalog arriving in chunks over a link: (link, user-name key, owner key, PC id,
// revision), its upload key and the chunk expected next.
using VwbCatalogAssemblyKey =
    std::tuple<std::int32_t, std::string, BackupKey32, BackupKey16, std::uint64_t>;
struct VwbCatalogAssembly {
  BackupKey16 upload_key{};
  std::uint64_t next = 0;
};

// A device of this server as last announced to the links (owner id, PC id).
struct VwbAnnouncedDevice {
  VwbOwnerIdentity identity;
  SessionHandle session;
  bool flag = false;
  bool attention = false; // announce again at the next incremental pass
};

struct VwbLinkTables {
  std::map<std::pair<std::int64_t, BackupKey16>, VwbAnnouncedDevice> announced;
  std::map<VwbLinkedDeviceKey, VwbLinkedDevice> devices;
  std::map<VwbCatalogAssemblyKey, VwbCatalogAssembly> catalogs;
  // Set by the first applied ledger record of a peer with owners; kept until restart.
  bool ledger_joined = false;
};

} // namespace kestrum
