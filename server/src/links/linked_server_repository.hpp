#pragma once

// LinkedServerRepository: the stored server-link configuration (the `linked_servers` rows
// and the link settings). So far only the snapshot load that the link start-up and the
// supervisor pass use; the link storage work fills in the rest (pinned fingerprints,
// link passwords) in this file. The link settings row itself is read and written by
// links/link_settings_store.hpp.
//
// Loads are blocking (each opens its own connection); asynchronous callers run them on
// the blocking-work pool. Thread-safe.

#include <expected>
#include <memory>
#include <vector>

#include "links/link_runtime_settings.hpp"
#include "links/link_supervisor.hpp"
#include "links/link_topology.hpp"
#include "links/linked_server_entry.hpp"
#include "persistence/account_store_error.hpp"

namespace kestrum {

// One consistent read of the link configuration.
struct LinkSettingsSnapshot {
  std::vector<LinkedServerEntry> enabled{}; // the enabled servers, in load order
  LinkRuntimeSettings settings{};
  LinkTopologyEvidence topology{};
};

class LinkedServerRepository {
public:
  virtual ~LinkedServerRepository() = default;
  // The snapshot, or the database failure that prevented it. Blocking.
  [[nodiscard]] virtual std::expected<LinkSettingsSnapshot, AccountStoreError>
  load_link_settings_snapshot() const = 0;
};

// The supervisor pass's load over `repository`: the enabled entries of a fresh snapshot.
[[nodiscard]] inline LinkedServerLoad
linked_server_load(std::shared_ptr<const LinkedServerRepository> repository) {
  return [repository = std::move(repository)]()
             -> std::expected<std::vector<LinkedServerEntry>, AccountStoreError> {
    auto snapshot = repository->load_link_settings_snapshot();
    if (!snapshot) {
      return std::unexpected(snapshot.error());
    }
    return std::move(snapshot->enabled);
  };
}

} // namespace kestrum
