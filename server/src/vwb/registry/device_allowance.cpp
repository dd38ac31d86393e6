#include "vwb/registry/device_allowance.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "vwb/placement/storage_allowance.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/owner_records.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/holder_candidates.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
__extension__ typedef __int128 Wide;

// The content hashes the device's own sessions share, with their sizes, and the username
// keys of the other owners' sessions and linked servers' devices that share each; none on
// a directory failure.
struct ShareRoots {
  std::vector<ShareRootSize> roots;
  std::map<ShareRoot, std::set<std::string>> holders;
};

// Adds the users of linked servers' devices whose announced roots hold one of `found`'s
// roots to that root's holders, when their owner is known here, is another owner and has
// a device.
std::expected<void, VwbRegistryError> add_linked_holders(const VwbLinkTables& links,
                                                         VwbConnection& connection,
                                                         std::int64_t owner_id, ShareRoots& found) {
  std::map<std::int64_t, bool> owner_has_device;
  for (const auto& [key, device] : links.devices) {
    const auto holds = [&device](const ShareRootSize& root) { return device.roots.contains(root.root); };
    if (std::ranges::none_of(found.roots, holds)) {
      continue;
    }
    const auto& [username_key, owner_key, device_pc] = key;
    auto owner = vwb_records::find_owner(connection, username_key, owner_key);
    if (!owner) {
      return std::unexpected(std::move(owner.error()));
    }
    if (!*owner || **owner == owner_id) {
      continue;
    }
    auto known = owner_has_device.find(**owner);
    if (known == owner_has_device.end()) {
      const std::int64_t id = **owner;
      auto owning = vwb_records::owners_with_devices(connection, std::span(&id, 1));
      if (!owning) {
        return std::unexpected(std::move(owning.error()));
      }
      known = owner_has_device.emplace(id, owning->contains(id)).first;
    }
    if (!known->second) {
      continue;
    }
    for (const ShareRootSize& root : found.roots) {
      if (holds(root)) {
        found.holders[root.root].insert(username_key);
      }
    }
  }
  return {};
}

std::expected<std::optional<ShareRoots>, VwbRegistryError>
share_roots(const VwbStateView& state, const VwbRegistryContext& call, VwbConnection& connection,
            std::int64_t owner_id, const BackupKey16& pc_id,
            const std::set<std::int64_t>* device_owners) {
  const VwbSessionTable& table = state.table;
  std::vector<SessionHandle> own;
  std::vector<std::int64_t> other_owners;
  for (const auto& [handle, record] : table.records) {
    if (!record.owner) {
      continue;
    }
    if (*record.owner == owner_id) {
      if (record.device == pc_id) {
        own.push_back(handle);
      }
    } else {
      other_owners.push_back(*record.owner);
    }
  }
  ShareRoots result;
  if (own.empty()) {
    return result;
  }
  std::ranges::sort(own);
  std::set<std::int64_t> read_owners;
  if (device_owners == nullptr) {
    auto kept = vwb_records::owners_with_devices(connection, other_owners);
    if (!kept) {
      return std::unexpected(std::move(kept.error()));
    }
    read_owners = std::move(*kept);
    device_owners = &read_owners;
  }
  std::vector<SessionHandle> candidates;
  std::map<SessionHandle, const VwbSessionRecord*> candidate_records;
  for (const auto& [handle, record] : table.records) {
    if (record.owner && *record.owner != owner_id && device_owners->contains(*record.owner)) {
      candidates.push_back(handle);
      candidate_records.emplace(handle, &record);
    }
  }
  std::ranges::sort(candidates);
  if (call.sources == nullptr) {
    log_vwb_directory_failure("share-roots", "no directory");
    return std::nullopt;
  }
  auto answer = call.sources->share_roots(own, candidates);
  if (!answer) {
    log_vwb_directory_failure("share-roots", answer.error());
    return std::nullopt;
  }
  result.roots = std::move(answer->roots);
  for (const ShareRootHolder& holder : answer->holders) {
    const auto found = candidate_records.find(holder.holder);
    if (found != candidate_records.end()) {
      result.holders[holder.root].insert(found->second->user_key);
    }
  }
  if (auto linked = add_linked_holders(state.links, connection, owner_id, result); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return result;
}

// The figures over the candidates the requester is offered; `device_owners` (the bound
// owners with a device) is read here when the caller has not.
std::expected<VwbAllowanceFigures, VwbRegistryError>
allowance_over(const VwbStateView& state, const VwbRegistryContext& call,
               VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
               std::span<const HolderCandidate> candidates,
               const std::set<std::int64_t>* device_owners) {
  const AllowancePolicy policy;
  VwbAllowanceFigures figures;
  std::vector<ReachabilityEntry> entries;
  for (const HolderCandidate& candidate : candidates) {
    if (candidate.free_bytes > 0) {
      entries.push_back({candidate.holder.owner_id, candidate.online_rate});
    }
  }
  figures.overhead_percent = expansion_percent(policy, entries);

  auto device = vwb_records::find_device(connection, owner_id, pc_id);
  if (!device) {
    return std::unexpected(std::move(device.error()));
  }
  auto units = vwb_records::pc_objects(connection, owner_id, pc_id);
  if (!units) {
    return std::unexpected(std::move(units.error()));
  }
  std::optional<ShareRoots> roots;
  if (*device) {
    auto found = share_roots(state, call, connection, owner_id, pc_id, device_owners);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    roots = std::move(*found);
  }
  std::map<std::string, double> rates;
  if (roots) {
    std::set<std::string> names;
    for (const auto& [root, holders] : roots->holders) {
      names.insert(holders.begin(), holders.end());
    }
    if (!names.empty()) {
      const std::vector<std::string> sorted(names.begin(), names.end());
      auto answered = call.sources->user_online_rates(sorted, call.now);
      if (!answered) {
        log_vwb_directory_failure("share-rates", answered.error());
        roots.reset();
      } else {
        rates = std::move(*answered);
      }
    }
  }
  const auto rates_of = [&](const ShareRoot& hash) {
    std::vector<double> out;
    if (!roots) {
      return out;
    }
    const auto holders = roots->holders.find(hash);
    if (holders == roots->holders.end()) {
      return out;
    }
    for (const std::string& name : holders->second) {
      const auto rate = rates.find(name);
      out.push_back(rate == rates.end() ? 0.0 : rate->second);
    }
    return out;
  };

  std::set<ShareRoot> shared_units;
  std::set<ShareRoot> covered;
  for (const vwb_records::PcObject& unit : *units) {
    if (!unit.share_hash) {
      figures.fragment_backed = saturating_add(figures.fragment_backed, unit.size_bytes);
      continue;
    }
    shared_units.insert(*unit.share_hash);
    if (roots && shares_cover_object(policy, rates_of(*unit.share_hash), unit.has_fragments)) {
      figures.share_usage = saturating_add(figures.share_usage, unit.size_bytes);
      covered.insert(*unit.share_hash);
    } else {
      figures.fragment_backed = saturating_add(figures.fragment_backed, unit.size_bytes);
    }
  }
  if (roots) {
    for (const ShareRootSize& root : roots->roots) {
      const bool counts = shared_units.contains(root.root)
                              ? covered.contains(root.root)
                              : shares_meet_margin(policy, rates_of(root.root));
      if (counts) {
        figures.share_capacity = saturating_add(figures.share_capacity, root.size);
      }
    }
  }
  if (!*device) {
    figures.share_capacity = 0;
    return figures;
  }
  if (figures.overhead_percent > 0) {
    auto consumed = vwb_records::bytes_on_other_owners(connection, owner_id, pc_id);
    if (!consumed) {
      return std::unexpected(std::move(consumed.error()));
    }
    figures.base_allowance =
        base_allowance((*device)->provided_bytes, *consumed, figures.overhead_percent);
  }
  return figures;
}

} // namespace

std::uint64_t VwbAllowanceFigures::room() const noexcept {
  return saturating_add(base_allowance,
                        share_capacity > share_usage ? share_capacity - share_usage : 0);
}

std::uint64_t base_allowance(std::uint64_t provided, std::uint64_t consumed,
                             std::uint64_t overhead_percent) noexcept {
  if (overhead_percent == 0) {
    return 0;
  }
  const Wide room = static_cast<Wide>(provided) * kAllowancePercent - static_cast<Wide>(consumed) * 100;
  if (room <= 0) {
    return 0;
  }
  const Wide allowance = room / overhead_percent;
  return allowance > static_cast<Wide>(kMax) ? kMax : static_cast<std::uint64_t>(allowance);
}

std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::uint16_t requester_port) {
  auto candidates = collect_holder_candidates(state, call, connection, owner_id, requester_port);
  if (!candidates) {
    return std::unexpected(std::move(candidates.error()));
  }
  return allowance_over(state, call, connection, owner_id, pc_id, *candidates, nullptr);
}

std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::span<const HolderCandidate> candidates) {
  return allowance_over(state, call, connection, owner_id, pc_id, candidates, nullptr);
}

std::expected<bool, VwbRegistryError>
share_is_held(const VwbStateView& state, const VwbRegistryContext& call, VwbConnection& connection,
              std::int64_t owner_id, const BackupKey16& pc_id, const BackupKey32& share_hash) {
  auto registered = vwb_records::share_exists(connection, share_hash);
  if (!registered) {
    return std::unexpected(std::move(registered.error()));
  }
  std::vector<std::string> holders;
  if (*registered) {
    auto users = vwb_records::share_holder_users(connection, share_hash, owner_id);
    if (!users) {
      return std::unexpected(std::move(users.error()));
    }
    holders = std::move(*users);
  } else {
    auto roots = share_roots(state, call, connection, owner_id, pc_id, nullptr);
    if (!roots) {
      return std::unexpected(std::move(roots.error()));
    }
    if (*roots) {
      if (const auto found = (*roots)->holders.find(share_hash); found != (*roots)->holders.end()) {
        holders.assign(found->second.begin(), found->second.end());
      }
    }
  }
  if (holders.empty()) {
    return false;
  }
  if (call.sources == nullptr) {
    log_vwb_directory_failure("share-rates", "no directory");
    return false;
  }
  auto rates = call.sources->user_online_rates(holders, call.now);
  if (!rates) {
    log_vwb_directory_failure("share-rates", rates.error());
    return false;
  }
  std::vector<double> values;
  values.reserve(holders.size());
  for (const std::string& name : holders) {
    const auto rate = rates->find(name);
    values.push_back(rate == rates->end() ? 0.0 : rate->second);
  }
  return shares_meet_margin(AllowancePolicy{}, values);
}

std::expected<VwbAllowancePass, VwbRegistryError>
read_allowance_pass(const VwbStateView& state, const VwbRegistryContext& call,
                    VwbConnection& connection) {
  VwbAllowancePass pass;
  auto candidates = collect_all_holder_candidates(state, call, connection);
  if (!candidates) {
    return std::unexpected(std::move(candidates.error()));
  }
  pass.candidates = std::move(*candidates);
  std::vector<std::int64_t> owners;
  for (const auto& [handle, record] : state.table.records) {
    if (record.owner) {
      owners.push_back(*record.owner);
    }
  }
  std::ranges::sort(owners);
  const auto [first, last] = std::ranges::unique(owners);
  owners.erase(first, last);
  auto device_owners = vwb_records::owners_with_devices(connection, owners);
  if (!device_owners) {
    return std::unexpected(std::move(device_owners.error()));
  }
  pass.device_owners = std::move(*device_owners);
  return pass;
}

std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::uint16_t requester_port, const VwbAllowancePass& pass,
                  std::vector<HolderCandidate>& scratch) {
  select_holder_candidates(pass.candidates, owner_id, requester_port, scratch);
  return allowance_over(state, call, connection, owner_id, pc_id, scratch, &pass.device_owners);
}

} // namespace kestrum
