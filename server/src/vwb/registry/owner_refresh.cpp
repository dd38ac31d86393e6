#include "vwb/registry/owner_refresh.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "persistence/accounts/online_rate.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/records/device_rates.hpp"
#include "vwb/records/device_records.hpp"
#include "vwb/records/fragment_proofs.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/link_notices.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::int32_t kAbsentAfterDisconnects = 3;
constexpr std::int64_t kProofWeek = 604'800;
constexpr std::int64_t kShortestProofInterval = 30;

// One refresh: the transaction, the copy it works on and what it returns.
class OwnerRefresh {
public:
  OwnerRefresh(RecordTransaction& transaction, VwbSessionTable& table,
               const VwbStateView& state, const VwbRegistryContext& call,
               const std::optional<SessionHandle>& named, bool count_disconnects)
      : transaction_(transaction), connection_(transaction.connection()), table_(table),
        state_(state), call_(call), named_(named), count_disconnects_(count_disconnects) {}

  std::expected<void, VwbRegistryError> owner(std::int64_t owner_id);
  VwbOwnerRefresh take() { return std::move(result_); }

private:
  std::expected<void, VwbRegistryError> device(std::int64_t owner_id, const BackupKey16& pc_id);
  std::expected<void, VwbRegistryError> serve(std::int64_t owner_id, const BackupKey16& pc_id,
                                              const SessionHandle& serving, bool push);
  std::expected<void, VwbRegistryError> record_offline(std::int64_t owner_id,
                                                       const BackupKey16& pc_id);
  std::uint32_t days() {
    if (!days_) {
      days_ = call_.online_rate_days ? call_.online_rate_days() : 0;
    }
    return *days_;
  }

  RecordTransaction& transaction_;
  VwbConnection& connection_;
  VwbSessionTable& table_;
  const VwbStateView& state_;
  const VwbRegistryContext& call_;
  const std::optional<SessionHandle>& named_;
  bool count_disconnects_;
  std::optional<std::uint32_t> days_;
  VwbOwnerRefresh result_;
};

std::expected<void, VwbRegistryError> OwnerRefresh::owner(std::int64_t owner_id) {
  std::set<BackupKey16> pcs;
  bool online = false;
  for (const auto& [handle, record] : table_.records) {
    if (record.owner == owner_id) {
      online = true;
      if (record.device) {
        pcs.insert(*record.device);
      }
    }
  }
  if (online != table_.online_owners.contains(owner_id)) {
    if (auto seen = connection_.run("UPDATE backup_owners SET last_seen_at = ?2, superseded_at = "
                                    "MAX(superseded_at, ?2) WHERE id = ?1",
                                    owner_id, transaction_.now());
        !seen) {
      return std::unexpected(std::move(seen.error()));
    }
    if (auto stamped = transaction_.stamp(RecordKind::Owner, owner_id); !stamped) {
      return std::unexpected(std::move(stamped.error()));
    }
    if (online) {
      table_.online_owners.insert(owner_id);
    } else {
      table_.online_owners.erase(owner_id);
    }
  }
  // The PCs the owner's sessions run on now, and those the indexes still hold.
  std::set<BackupKey16> present = pcs;
  for (const auto& [device, session] : table_.device_index) {
    if (device.first == owner_id) {
      pcs.insert(device.second);
    }
  }
  for (const VwbDeviceKey& presence : table_.holder_presence) {
    if (presence.first == owner_id) {
      pcs.insert(presence.second);
    }
  }
  for (const BackupKey16& pc_id : pcs) {
    if (present.contains(pc_id)) {
      table_.holder_presence.insert({owner_id, pc_id});
    } else if (table_.holder_presence.erase({owner_id, pc_id}) > 0) {
      if (auto seen = vwb_records::touch_holder_pcs(transaction_, owner_id, pc_id); !seen) {
        return std::unexpected(std::move(seen.error()));
      }
    }
    if (auto moved = device(owner_id, pc_id); !moved) {
      return moved;
    }
  }
  return {};
}

std::expected<void, VwbRegistryError> OwnerRefresh::device(std::int64_t owner_id,
                                                           const BackupKey16& pc_id) {
  const std::optional<SessionHandle> serving = find_newest_device_session(table_, owner_id, pc_id);
  const auto indexed = table_.device_index.find({owner_id, pc_id});
  if (indexed == table_.device_index.end()) {
    return serving ? serve(owner_id, pc_id, *serving, true) : record_offline(owner_id, pc_id);
  }
  const SessionHandle previous = indexed->second;
  if (serving == previous) {
    return previous == named_ ? serve(owner_id, pc_id, previous, false)
                              : std::expected<void, VwbRegistryError>{};
  }
  if (const auto schedule = table_.challenges.find(previous); schedule != table_.challenges.end()) {
    const std::optional<VwbProofChallenge> pending = schedule->second.pending;
    table_.challenges.erase(schedule);
    if (pending) {
      const bool unanswered = count_disconnects_ && !table_.records.contains(previous);
      if (auto kept = vwb_records::record_proof_block(transaction_, pending->fragment_id,
                                                      pending->block, unanswered,
                                                      kAbsentAfterDisconnects);
          !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
  }
  if (serving) {
    return serve(owner_id, pc_id, *serving, true);
  }
  table_.device_index.erase(indexed);
  return record_offline(owner_id, pc_id);
}

std::expected<void, VwbRegistryError> OwnerRefresh::record_offline(std::int64_t owner_id,
                                                                   const BackupKey16& pc_id) {
  auto row = vwb_records::find_device(connection_, owner_id, pc_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (*row && (*row)->rate_online) {
    if (auto updated = vwb_records::update_device_rate(transaction_, **row, false, days());
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
  }
  return {};
}

std::expected<void, VwbRegistryError> OwnerRefresh::serve(std::int64_t owner_id,
                                                          const BackupKey16& pc_id,
                                                          const SessionHandle& serving, bool push) {
  const VwbSessionRecord& record = table_.records.at(serving);
  const std::uint64_t offered = record.offered.value_or(0);
  auto row = vwb_records::find_device(connection_, owner_id, pc_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (*row && offered == 0 && record.flag != 0) {
    // A device that offers nothing any more leaves the exchange; what it earned keeps
    // decaying for its owner.
    if (auto kept = vwb_records::start_device_decays(transaction_, (*row)->id, false); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (auto gone = transaction_.delete_with_tombstone(RecordKind::Device, (*row)->id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    result_.deleted_devices.push_back((*row)->id);
  } else if (*row) {
    if (auto set = vwb_records::set_device_provided_bytes(transaction_, (*row)->id, offered);
        !set) {
      return std::unexpected(std::move(set.error()));
    }
    if (!(*row)->rate_online) {
      if (auto updated = vwb_records::update_device_rate(transaction_, **row, true, days());
          !updated) {
        return std::unexpected(std::move(updated.error()));
      }
    }
  } else if (offered != 0) {
    auto inserted = vwb_records::insert_device(transaction_, owner_id, pc_id, offered, 0.0);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  auto current = vwb_records::find_device(connection_, owner_id, pc_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  if (push && call_.settings.enabled) {
    // Relayed writes aimed at the device join these roots once links relay them.
    auto roots = vwb_records::pc_fragment_roots(connection_, owner_id, pc_id);
    if (!roots) {
      return std::unexpected(std::move(roots.error()));
    }
    if (*current) {
      for (const auto& [key, placement] : state_.placements) {
        if (placement.state == 1 && placement.holder.device_id == (*current)->id) {
          roots->push_back(placement.merkle_root);
        }
      }
    }
    std::ranges::sort(*roots);
    const auto repeats = std::ranges::unique(*roots);
    roots->erase(repeats.begin(), repeats.end());
    result_.pushes.emplace_back(serving, inventory_push_frames(*roots, record.payload_budget));
  }
  std::optional<std::int64_t> due;
  if (*current) {
    auto pending = vwb_records::next_pending_proof(connection_, (*current)->id);
    if (!pending) {
      return std::unexpected(std::move(pending.error()));
    }
    if (*pending) {
      due = call_.now;
    } else {
      auto fragments = vwb_records::device_fragment_count(connection_, (*current)->id);
      if (!fragments) {
        return std::unexpected(std::move(fragments.error()));
      }
      const double rate =
          project_stored_online_rate((*current)->online_rate, (*current)->rate_online ? 1 : 0,
                                     (*current)->rate_updated_at, call_.now, days());
      due = next_proof_due(rate, *fragments, call_.now);
    }
  }
  table_.challenges[serving].next_due = due;
  table_.device_index[{owner_id, pc_id}] = serving;
  return {};
}

} // namespace

std::optional<SessionHandle> find_newest_device_session(const VwbSessionTable& table,
                                                        std::int64_t owner_id,
                                                        const BackupKey16& pc_id) {
  std::optional<SessionHandle> newest;
  std::uint64_t generation = 0;
  for (const auto& [handle, record] : table.records) {
    if (record.owner == owner_id && record.device == pc_id && record.offered &&
        (!newest || record.generation > generation)) {
      newest = handle;
      generation = record.generation;
    }
  }
  return newest;
}

std::optional<std::int64_t> next_proof_due(double online_rate, std::uint64_t fragments,
                                           std::int64_t now) noexcept {
  if (fragments == 0) {
    return std::nullopt;
  }
  const double rate = std::isnan(online_rate) ? 0.0 : std::clamp(online_rate, 0.0, 1.0);
  const auto interval = std::max<std::int64_t>(
      kShortestProofInterval,
      static_cast<std::int64_t>(std::floor(rate * static_cast<double>(kProofWeek) /
                                           static_cast<double>(fragments))));
  return now > std::numeric_limits<std::int64_t>::max() - interval
             ? std::numeric_limits<std::int64_t>::max()
             : now + interval;
}

std::vector<protocol::Frame> inventory_push_frames(std::span<const BackupKey32> roots,
                                                   std::uint64_t limit) {
  const std::size_t per_frame = std::max<std::uint64_t>(1, limit > 4 ? (limit - 4) / 65 : 0);
  std::vector<protocol::Frame> frames;
  frames.reserve(roots.size() / per_frame + 2);
  for (std::size_t first = 0; first < roots.size(); first += per_frame) {
    std::string payload = "part";
    const std::size_t last = std::min(roots.size(), first + per_frame);
    payload.reserve(4 + 65 * (last - first));
    for (std::size_t i = first; i < last; ++i) {
      payload.push_back(' ');
      payload.append(hex_encode(key_bytes(roots[i])));
    }
    frames.push_back({wire(MessageType::BackupInventoryPush),
                      protocol::SharedBytes::freeze(std::move(payload))});
  }
  frames.push_back({wire(MessageType::BackupInventoryPush),
                    protocol::SharedBytes::freeze("end " + std::to_string(roots.size()))});
  return frames;
}

std::expected<VwbOwnerRefresh, VwbRegistryError>
commit_owner_refresh(VwbRegistryTables& state, const VwbRegistryContext& call,
                     VwbSessionTable copy, std::span<const std::int64_t> owner_ids,
                     const std::optional<SessionHandle>& named, bool count_disconnects,
                     const VwbRefreshStep& step) {
  assert(call.registry_path); // callers refresh only while the registry is open
  auto refresh = write_and_publish(call, [&](RecordTransaction& transaction)
                                              -> std::expected<VwbOwnerRefresh, VwbRegistryError> {
    auto refreshed = refresh_vwb_owner(transaction, copy, VwbStateView(copy, state), call,
                                       owner_ids, named, count_disconnects);
    if (!refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    if (step) {
      if (auto done = step(transaction, copy); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return std::move(*refreshed);
  });
  if (!refresh) {
    return refresh;
  }
  state.table = std::move(copy);
  drop_placements_of_devices(state, refresh->deleted_devices);
  deliver_inventory_pushes(state.table, refresh->pushes, named);
  return refresh;
}

void drop_placements_of_devices(VwbRegistryTables& state, std::span<const std::int64_t> devices) {
  std::vector<BackupKey16> dropped;
  for (const auto& [key, placement] : state.placements) {
    if (std::ranges::find(devices, placement.holder.device_id) != devices.end()) {
      dropped.push_back(key);
    }
  }
  for (const BackupKey16& key : dropped) {
    withdraw_placement(state, key);
  }
}

std::expected<VwbOwnerRefresh, VwbRegistryError>
refresh_vwb_owner(RecordTransaction& transaction, VwbSessionTable& table,
                  const VwbStateView& state, const VwbRegistryContext& call,
                  std::span<const std::int64_t> owner_ids,
                  const std::optional<SessionHandle>& named, bool count_disconnects) {
  OwnerRefresh refresh(transaction, table, state, call, named, count_disconnects);
  std::set<std::int64_t> done;
  for (const std::int64_t owner_id : owner_ids) {
    if (!done.insert(owner_id).second) {
      continue;
    }
    if (auto refreshed = refresh.owner(owner_id); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
  }
  return refresh.take();
}

} // namespace kestrum
