/*
 * Answers a request for holder devices by drawing them at random and keeping each offer as a
 * pending placement. parse_place checks the fields and fits_allowance limits units that are not
 * stored yet. handle_place runs the steps in a fixed order: withdraw the session's open offers for
 * the unit, check the unit, collect candidates, draw, then build the reply and the placements in
 * one loop. The offers live in request.state under random keys, which the later acceptance and
 * confirmation messages name.
 */
#include "vwb/registry/placement_request.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/saturating_count.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/placement/fragment_placement.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/requests/request_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The upper limit of a signed 64-bit integer, so an accepted size can be held in one without
// turning negative.
constexpr std::uint64_t kLargestSize = static_cast<std::uint64_t>(INT64_MAX);
constexpr std::uint64_t kMostFragments = 255;
// Follows from the limit on fragments: 255 of them use the indexes 0 to 254.
constexpr std::uint64_t kLargestIndex = 254;

struct PlaceFields {
  BackupKey16 unit_key{};
  std::uint64_t unit_size = 0;
  std::uint64_t fragment_size = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> replaced;
};

std::optional<PlaceFields> parse_place(std::string_view payload) {
  const auto fields = split_request_fields(payload);
  // Either the four plain fields or at least six: five would be the word "replace" with no index
  // after it.
  if (!fields || fields->size() < 4 || fields->size() == 5) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>((*fields)[0]);
  const auto unit_size = parse_request_count((*fields)[1]);
  const auto fragment_size = parse_request_count((*fields)[2]);
  const auto count = parse_request_count((*fields)[3]);
  if (!key || !unit_size || *unit_size > kLargestSize || !fragment_size || *fragment_size == 0 ||
      *fragment_size > kLargestSize || !count || *count > kMostFragments) {
    return std::nullopt;
  }
  PlaceFields parsed{*key, *unit_size, *fragment_size, *count, {}};
  if (fields->size() > 4) {
    // With seven fields there are 7 - 5 = 2 indexes, so count must be at least 2. A count of 0
    // therefore never comes with a replace list.
    if ((*fields)[4] != "replace" || fields->size() - 5 > *count) {
      return std::nullopt;
    }
    // The set is there only to refuse an index given twice; replaced keeps the order of the
    // request.
    std::set<std::uint64_t> seen;
    for (std::size_t i = 5; i < fields->size(); ++i) {
      const auto index = parse_request_count((*fields)[i]);
      if (!index || *index > kLargestIndex || !seen.insert(*index).second) {
        return std::nullopt;
      }
      parsed.replaced.push_back(static_cast<std::uint8_t>(*index));
    }
  }
  return parsed;
}

// items is the number of offers that follow, not the number asked for: a request for 10 that finds
// 7 holders is answered with "<key> 1800 7" and seven offers.
std::string head_of(const BackupKey16& unit_key, std::size_t items) {
  return hex_encode(key_bytes(unit_key)) + " " + std::to_string(kPlacementLifetime) + " " +
         std::to_string(items);
}

// Whether a new unit fits the device's allowance (its catalog counted with it), over the
// holder candidates the placement then draws from.
std::expected<bool, VwbRegistryError> fits_allowance(const VwbRequestContext& request,
                                                     VwbConnection& connection,
                                                     std::int64_t owner_id,
                                                     const BackupKey16& pc_id,
                                                     const PlaceFields& fields,
                                                     std::span<const HolderCandidate> candidates) {
  auto device = vwb_records::find_device(connection, owner_id, pc_id);
  if (!device) {
    return std::unexpected(std::move(device.error()));
  }
  auto figures = storage_allowance(request.state, request.call, connection, owner_id, pc_id, candidates);
  if (!figures) {
    return std::unexpected(std::move(figures.error()));
  }
  auto catalog = vwb_records::catalog_revision(connection, owner_id, pc_id);
  if (!catalog) {
    return std::unexpected(std::move(catalog.error()));
  }
  const std::uint64_t room = figures->room();
  // Count and size may be as large as 255 and 2^63 - 1, where plain multiplication would wrap and
  // could make a huge request look small.
  const std::uint64_t total = saturating_mul(fields.count, fields.fragment_size);
  const std::uint64_t with_catalog =
      *catalog ? saturating_add(fields.unit_size, (*catalog)->body_bytes) : fields.unit_size;
  // An unknown device gives a plain false here, not an error. With room for 110 bytes, a unit of
  // 100 and a catalog of 20 need 120 and are refused, even if the fragments, say 5 of 20, come to
  // 100 and would fit.
  return *device && fields.unit_size <= figures->base_allowance && with_catalog <= room &&
         total <= room;
}

} // namespace

VwbHandlerResult handle_place(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner || !record.device) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::int64_t owner_id = *record.owner;
  const BackupKey16 pc_id = *record.device;
  const std::optional<PlaceFields> fields = parse_place(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  // Runs before the count check and the later refusals, so a count of 0 acts as a pure withdrawal
  // and a repeat refused further down has still lost its earlier offers. Accepted placements, at
  // state 1, are kept.
  std::erase_if(request.state.placements, [&](const auto& entry) {
    const VwbPendingPlacement& placement = entry.second;
    return placement.placer == request.session && placement.unit_key == fields->unit_key &&
           placement.state == 0;
  });
  VwbRequestOutcome outcome;
  if (fields->count == 0) {
    outcome.replies.push_back({wire(MessageType::BackupPlaceOffers),
                               protocol::SharedBytes::freeze(head_of(fields->unit_key, 0))});
    return outcome;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto unit = vwb_records::find_object(*connection, owner_id, fields->unit_key);
  if (!unit) {
    return std::unexpected(std::move(unit.error()));
  }
  // Fragments of the unit that each owner already holds, handed to the draw; empty for a new unit.
  OwnerFragmentCounts counts;
  if (*unit) {
    if ((*unit)->size_bytes != fields->unit_size) {
      return reject_request(request.message_type, payload, 6);
    }
    // The list is only checked against the stored indexes, and one unknown index refuses the whole
    // request. It takes no part in the draw or the reply.
    if (!fields->replaced.empty()) {
      auto stored = vwb_records::fragment_indexes(*connection, (*unit)->id);
      if (!stored) {
        return std::unexpected(std::move(stored.error()));
      }
      for (const std::uint8_t index : fields->replaced) {
        if (std::ranges::find(*stored, index) == stored->end()) {
          return reject_request(request.message_type, payload, 15);
        }
      }
    }
    auto held = vwb_records::fragment_owner_counts(*connection, (*unit)->id);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    counts.insert(held->begin(), held->end());
  } else {
    if (!fields->replaced.empty()) {
      return reject_request(request.message_type, payload, 15);
    }
  }
  // One list serves the allowance check of a new unit and the draw: nothing changes the
  // registry in between, and collecting it is most of a placement's cost.
  auto candidates = collect_holder_candidates(
      request.state, request.call, *connection, owner_id,
      session_data_port(request.state, request.call, request.session));
  if (!candidates) {
    return std::unexpected(std::move(candidates.error()));
  }
  // Only a new unit is measured against the allowance; a stored one goes straight to the draw, so
  // its fragments can be placed again when the device has no room left.
  if (!*unit) {
    auto fits = fits_allowance(request, *connection, owner_id, pc_id, *fields, *candidates);
    if (!fits) {
      return std::unexpected(std::move(fits.error()));
    }
    if (!*fits) {
      return reject_request(request.message_type, payload, 7);
    }
  }
  // Random values are fetched before the draw, so a failing source ends the request here and the
  // callback below only hands out values.
  const auto drawn = draw_uniform_values(request.call.random, fields->count);
  if (!drawn) {
    return std::unexpected(VwbRegistryError::random_failed());
  }
  // Kept in the same order as candidates, because place_fragments returns positions that are then
  // used to index that list.
  std::vector<PlacementCandidate> weighed;
  weighed.reserve(candidates->size());
  for (const HolderCandidate& candidate : *candidates) {
    weighed.push_back({candidate.holder.owner_id, candidate.online_rate, candidate.free_bytes});
  }
  UniformValues values(*drawn);
  const std::vector<std::size_t> chosen =
      place_fragments(weighed, counts, fields->count, fields->fragment_size,
                      [&values] { return values.next_uniform_value(); });
  // Both keys are read before the loop, so a database failure here leaves no new offer behind.
  auto mark_key = vwb_records::mark_key(*connection);
  if (!mark_key) {
    return std::unexpected(std::move(mark_key.error()));
  }
  auto placer_key = vwb_records::owner_key(*connection, owner_id);
  if (!placer_key) {
    return std::unexpected(std::move(placer_key.error()));
  }
  std::string reply = head_of(fields->unit_key, chosen.size());
  for (const std::size_t position : chosen) {
    const HolderCandidate& candidate = (*candidates)[position];
    BackupKey16 key{};
    if (!request.call.random || !request.call.random(std::span<std::uint8_t>(key))) {
      return std::unexpected(VwbRegistryError::random_failed());
    }
    // The unit's and placer's details are copied in because the confirmation records the fragment
    // from this entry. Index and root are not set yet: the acceptance fills them in.
    VwbPendingPlacement placement;
    placement.holder = candidate.holder;
    placement.placer = request.session;
    placement.placer_owner_id = owner_id;
    placement.placer_pc_id = pc_id;
    placement.unit_key = fields->unit_key;
    placement.unit_size = fields->unit_size;
    placement.fragment_size = fields->fragment_size;
    placement.created_at = request.call.now;
    placement.reach = candidate.reach;
    request.state.placements[key] = placement;
    // Seven words per offer; a missing value is sent as "-" so that the number of words stays
    // fixed.
    reply += " " + hex_encode(key_bytes(key)) + " " + std::to_string(candidate.address) + " " +
             std::to_string(candidate.data_port) + " " + std::to_string(candidate.reach) + " " +
             std::to_string(wire_rate(candidate.online_rate)) + " " +
             (candidate.value_present ? hex_encode(key_bytes(candidate.value)) : "-") + " " +
             hex_encode(key_bytes(placement_mark(*mark_key, *placer_key, candidate.holder.owner_key)));
  }
  outcome.replies.push_back(
      {wire(MessageType::BackupPlaceOffers), protocol::SharedBytes::freeze(std::move(reply))});
  return outcome;
}

} // namespace kestrum
