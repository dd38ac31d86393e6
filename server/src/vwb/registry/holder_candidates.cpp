/*
 * Builds the list of devices that may hold a fragment and supplies the numbers a draw among them
 * needs. One collector walks the sessions' devices and then the linked participants, works out
 * each one's room and online rate from its database row, and fills in the owner keys at the end
 * with a single read. The per-requester list and the list of all devices both come from that
 * collector, and one rule decides in both cases what a requester may use. Free room depends on the
 * pending placements in the registry state, so a list is only right for the state it was built
 * from.
 */
#include "vwb/registry/holder_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/saturating_count.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/record_lookups.hpp"

namespace kestrum {

namespace {

// Keeps unsigned subtraction from wrapping: 5 less 8 gives 0, not a huge count that would make an
// overfull device look almost empty.
std::uint64_t floor_zero_difference(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

} // namespace

std::expected<std::vector<VwbLinkedParticipant>, VwbRegistryError>
collect_linked_participants(const VwbLinkTables& links, VwbConnection& connection) {
  std::vector<VwbLinkedParticipant> participants;
  for (const auto& [key, device] : links.devices) {
    if (!device.flag) {
      continue;
    }
    const auto& [username_key, owner_key_bytes, pc_id] = key;
    auto owner = vwb_records::find_owner(connection, username_key, owner_key_bytes);
    if (!owner) {
      return std::unexpected(std::move(owner.error()));
    }
    // Two levels of result: the outer one is a database error and ends the list, the inner empty
    // one is an owner unknown here, whose device is passed over.
    if (!*owner) {
      continue;
    }
    participants.push_back(VwbLinkedParticipant{**owner, pc_id, device.link, device.ipv4,
                                                device.port, device.value,
                                                username_key.starts_with("!console-")});
  }
  // The device map's key leads with the username key, not the owner id, so its walk cannot give
  // the promised order.
  std::ranges::sort(participants, [](const VwbLinkedParticipant& a, const VwbLinkedParticipant& b) {
    return std::tie(a.owner_id, a.pc_id) < std::tie(b.owner_id, b.pc_id);
  });
  return participants;
}

// Without an outbox the answer is false, so the console participant stays in the list.
bool linked_console_skipped(const VwbRegistryContext& call, std::int32_t link) {
  // The link side takes a link id as its 32 bits.
  return call.link_outbox && call.link_outbox->link_call(static_cast<std::uint32_t>(link));
}

// An unknown session, one without an outlet, a missing address source and a missing address all
// give 0, the same value as a firewalled peer. Used as a requester's port, 0 rules out the holders
// with reach 1.
std::uint16_t session_data_port(const VwbStateView& state, const VwbRegistryContext& call,
                                const SessionHandle& session) {
  const auto found = state.table.records.find(session);
  if (found == state.table.records.end() || !found->second.outlet || call.sources == nullptr) {
    return 0;
  }
  const auto address = call.sources->address(found->second.username, session);
  return address ? address->data_port : 0;
}

namespace {

// Bytes the pending placements reserve, by device: one walk over the placements for a
// whole collection rather than one per candidate.
using ReservedBytes = std::unordered_map<std::int64_t, std::uint64_t>;

ReservedBytes reserved_by_device(const VwbStateView& state) {
  ReservedBytes reserved;
  for (const auto& [key, placement] : state.placements) {
    // A device's first placement starts from the zero that the map inserts. The sum stops at the
    // maximum instead of wrapping, so an excessive total leaves no room rather than plenty.
    std::uint64_t& total = reserved[placement.holder.device_id];
    total = saturating_add(total, placement.fragment_size);
  }
  return reserved;
}

// A candidate's figures from its device row: the bytes it has free (at most `area` when
// given) less what placements under way reserve, and its online rate. `days` is read once
// per collection, on first need. The owner's key is read for all candidates at once.
std::expected<void, VwbRegistryError>
fill_device_figures(HolderCandidate& candidate, const ReservedBytes& reserved,
                    const VwbRegistryContext& call, VwbConnection& connection,
                    const vwb_records::DeviceRow& row, std::optional<std::uint64_t> area,
                    std::optional<std::uint32_t>& days) {
  auto used = vwb_records::device_stored_bytes(connection, row.id);
  if (!used) {
    return std::unexpected(std::move(used.error()));
  }
  // The order matters. With 100 provided, 30 stored, an area of 50 and 20 reserved, the steps give
  // 70, then 50, then 30. Taking the reservation off before the cap would give 50 and offer
  // reserved room again. A negative stored sum counts as 0.
  std::uint64_t free_bytes =
      floor_zero_difference(row.provided_bytes, *used < 0 ? 0 : static_cast<std::uint64_t>(*used));
  if (area) {
    free_bytes = std::min(free_bytes, *area);
  }
  const auto held = reserved.find(row.id);
  candidate.free_bytes = floor_zero_difference(free_bytes, held == reserved.end() ? 0 : held->second);
  // The optional belongs to the caller and outlives this call, so every candidate of a collection
  // is projected with the same number of days. Without the callback the number is 0.
  if (!days) {
    days = call.online_rate_days ? call.online_rate_days() : 0;
  }
  candidate.online_rate = project_stored_online_rate(row.online_rate, row.rate_online ? 1 : 0,
                                                     row.rate_updated_at, call.now, *days);
  return {};
}

// Sets every candidate's owner key from one read over their owners.
std::expected<void, VwbRegistryError> fill_owner_keys(std::vector<HolderCandidate>& candidates,
                                                      VwbConnection& connection) {
  std::vector<std::int64_t> owners;
  owners.reserve(candidates.size());
  for (const HolderCandidate& candidate : candidates) {
    owners.push_back(candidate.holder.owner_id);
  }
  std::ranges::sort(owners);
  // Only neighbouring duplicates are removed, so the sort has to come first; the binary search
  // below relies on it too.
  const auto repeated = std::ranges::unique(owners);
  owners.erase(repeated.begin(), repeated.end());
  auto keys = vwb_records::owner_keys(connection, owners);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  for (HolderCandidate& candidate : candidates) {
    // Keys are matched by position. Candidates of owners 7, 3, 7 ask for 3, 7, and both candidates
    // of owner 7 then take the key at index 1. The search always finds its id, because every
    // candidate's owner went into the list.
    const auto at = std::ranges::lower_bound(owners, candidate.holder.owner_id) - owners.begin();
    candidate.holder.owner_key = (*keys)[static_cast<std::size_t>(at)];
  }
  return {};
}

// Every served device but `skipped_owner`'s, firewalled ones included: what a requester
// may use depends only on its owner and its data port, which `usable_by` checks.
std::expected<std::vector<HolderCandidate>, VwbRegistryError>
collect_candidates(const VwbStateView& state, const VwbRegistryContext& call,
                   VwbConnection& connection, std::optional<std::int64_t> skipped_owner) {
  // The device index is ordered by (owner id, PC id): the candidates come out in that
  // order.
  // One read snapshot for the whole list: outside a caller's transaction each of the
  // per-device lookups would begin and end a read of its own. It only reads, so the
  // scope's end (a rollback) is all it needs.
  std::optional<Transaction> snapshot;
  // Inside a caller's transaction the snapshot stays empty, and ending that transaction is left to
  // the caller.
  if (!connection.raw().in_transaction()) {
    auto begun = Transaction::deferred(connection.raw());
    if (!begun) {
      return std::unexpected(std::move(begun.error()));
    }
    snapshot.emplace(std::move(*begun));
  }
  std::vector<HolderCandidate> candidates;
  std::optional<std::uint32_t> days;
  const ReservedBytes reserved = reserved_by_device(state);
  for (const auto& [device, session] : state.table.device_index) {
    // An empty optional equals no owner id, so passing none skips nobody.
    if (device.first == skipped_owner) {
      continue;
    }
    const auto record = state.table.records.find(session);
    if (record == state.table.records.end()) {
      continue;
    }
    auto row = vwb_records::find_device(connection, device.first, device.second);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      continue;
    }
    HolderCandidate candidate;
    const bool has_outlet = record->second.outlet.has_value();
    if (has_outlet) {
      const std::optional<UserAddress> address =
          call.sources != nullptr ? call.sources->address(record->second.username, session)
                                  : std::nullopt;
      if (!address) {
        continue; // no such session any more
      }
      // A session with an address but no data port counts as firewalled.
      candidate.reach = address->data_port == 0 ? 1 : 0;
      candidate.address = address->ipv4;
      candidate.data_port = address->data_port;
      candidate.value_present = address->shared_state == 1;
      // The 32 bytes are joined from two parts, the second starting at byte 16. They are copied
      // whatever the shared state is, so only value_present tells whether they count.
      std::ranges::copy(address->shared_first, candidate.value.begin());
      std::ranges::copy(address->shared_second, candidate.value.begin() + 16);
    } else {
      candidate.reach = 2;
    }
    // The server's own storage (no outlet) offers at most its configured area.
    const std::optional<std::uint64_t> area =
        has_outlet ? std::nullopt
                   : std::optional<std::uint64_t>(
                         call.settings.server_storage_enabled ? call.settings.server_storage_bytes : 0);
    // With server storage switched off the area is 0, so the device is still listed but with no
    // free bytes.
    if (auto filled = fill_device_figures(candidate, reserved, call, connection, **row, area, days);
        !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    candidate.holder.kind = VwbHolderKind::Session;
    candidate.holder.session = session;
    candidate.holder.pc_id = device.second;
    candidate.holder.owner_id = device.first;
    candidate.holder.device_id = (*row)->id;
    candidates.push_back(candidate);
  }
  // Linked participants arrive sorted and are appended, so the result is two ordered runs, not one
  // list sorted throughout.
  auto participants = collect_linked_participants(state.links, connection);
  if (!participants) {
    return std::unexpected(std::move(participants.error()));
  }
  for (const VwbLinkedParticipant& participant : *participants) {
    if (participant.owner_id == skipped_owner) {
      continue;
    }
    HolderCandidate candidate;
    if (participant.console) {
      if (linked_console_skipped(call, participant.link)) {
        continue;
      }
      candidate.reach = 2;
    } else {
      candidate.reach = participant.port == 0 ? 1 : 0;
      candidate.address = participant.ipv4;
      candidate.data_port = participant.port;
      candidate.value_present = participant.value.has_value();
      // A missing value is stored as zeros, which value_present set to false tells apart from an
      // announced one.
      candidate.value = participant.value.value_or(BackupKey32{});
    }
    auto row = vwb_records::find_device(connection, participant.owner_id, participant.pc_id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      continue;
    }
    // No area applies here: the configured limit concerns this server's own storage, not that of a
    // linked one.
    if (auto filled =
            fill_device_figures(candidate, reserved, call, connection, **row, std::nullopt, days);
        !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    candidate.holder.kind = VwbHolderKind::LinkedDevice;
    candidate.holder.link = participant.link;
    candidate.holder.pc_id = participant.pc_id;
    candidate.holder.owner_id = participant.owner_id;
    candidate.holder.device_id = (*row)->id;
    candidates.push_back(candidate);
  }
  // Must follow both loops, since it reads the owner ids they set. The snapshot is still open, so
  // the keys come from the same view as the device rows.
  if (auto keyed = fill_owner_keys(candidates, connection); !keyed) {
    return std::unexpected(std::move(keyed.error()));
  }
  return candidates;
}

// Only reach 1 depends on the requester's port. With port 0 a requester keeps the holders with
// reach 0 and 2.
bool usable_by(const HolderCandidate& candidate, std::int64_t requester_owner,
               std::uint16_t requester_port) noexcept {
  return candidate.holder.owner_id != requester_owner &&
         (candidate.reach != 1 || requester_port != 0);
}

} // namespace

std::expected<std::vector<HolderCandidate>, VwbRegistryError>
collect_holder_candidates(const VwbStateView& state, const VwbRegistryContext& call,
                          VwbConnection& connection, std::int64_t requester_owner,
                          std::uint16_t requester_port) {
  auto candidates = collect_candidates(state, call, connection, requester_owner);
  if (candidates) {
    // The requester's own devices were already left out while collecting, so in practice this
    // removes firewalled holders for a requester without a port.
    std::erase_if(*candidates, [&](const HolderCandidate& candidate) {
      return !usable_by(candidate, requester_owner, requester_port);
    });
  }
  return candidates;
}

std::expected<std::vector<HolderCandidate>, VwbRegistryError>
collect_all_holder_candidates(const VwbStateView& state, const VwbRegistryContext& call,
                              VwbConnection& connection) {
  return collect_candidates(state, call, connection, std::nullopt);
}

void select_holder_candidates(std::span<const HolderCandidate> all, std::int64_t requester_owner,
                              std::uint16_t requester_port, std::vector<HolderCandidate>& out) {
  // Clearing keeps the vector's capacity, so one buffer can serve many owners in turn. For the
  // same reason `all` must not be a view of `out`.
  out.clear();
  for (const HolderCandidate& candidate : all) {
    if (usable_by(candidate, requester_owner, requester_port)) {
      out.push_back(candidate);
    }
  }
}

std::uint32_t wire_rate(double rate) noexcept {
  // NaN is tested first because a clamp lets it through, and converting it to an integer is
  // undefined. A rate of 0.98765 becomes 9876, and 1.7 becomes 10000.
  const double clamped = std::isnan(rate) ? 0.0 : std::clamp(rate, 0.0, 1.0);
  return static_cast<std::uint32_t>(std::floor(clamped * 10000));
}

std::optional<std::vector<double>> draw_uniform_values(const VwbRandomFill& random,
                                                       std::size_t count) {
  std::vector<double> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 8> bytes{};
    // All or nothing: a failure partway drops the values already drawn. A count of 0 succeeds with
    // an empty list even without a source.
    if (!random || !random(std::span<std::uint8_t>(bytes))) {
      return std::nullopt;
    }
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      // Byte 0 becomes the lowest, so the same random bytes give the same value on any host byte
      // order.
      word |= static_cast<std::uint64_t>(bytes[b]) << (8 * b);
    }
    // A double holds 53 bits exactly, so the largest result stays just below 1; converting all 64
    // bits could round up to 1.0. A word of 2^63 gives 0.5.
    values.push_back(static_cast<double>(word >> 11) * 0x1p-53);
  }
  return values;
}

std::array<std::uint8_t, 8> placement_mark(const BackupKey32& mark_key, const BackupKey32& placer,
                                           const BackupKey32& holder) {
  // Both keys have a fixed 32 bytes, so they need no separator. Their order counts: swapping
  // placer and holder gives a different mark.
  std::array<std::uint8_t, 64> message{};
  std::ranges::copy(placer, message.begin());
  std::ranges::copy(holder, message.begin() + 32);
  // The buffer fits the largest digest the library has; SHA-256 fills 32 bytes of it.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> tag{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), mark_key.data(), static_cast<int>(mark_key.size()), message.data(),
       message.size(), tag.data(), &length);
  std::array<std::uint8_t, 8> mark{};
  std::copy_n(tag.begin(), mark.size(), mark.begin());
  return mark;
}

} // namespace kestrum
