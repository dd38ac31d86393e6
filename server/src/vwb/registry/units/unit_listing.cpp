/*
 * Answers an owner's listing request, for a page of units or for named keys, with one frame per
 * unit found and a closing frame that carries the count and the last key. A record combines the
 * stored row, a rate and a mark for each fragment and, for a shared unit, the number and online
 * rates of its share holders. The keys and the day count are read once and used for every record
 * of the answer. A directory failure only lowers holder rates to 0, whereas a database error drops
 * the whole answer, including the frames already built.
 */
#include "vwb/registry/units/unit_listing.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

protocol::Frame unit_frame(std::string payload) {
  return vwb_frame(wire(MessageType::BackupUnitRecord), std::move(payload));
}

// What every unit record of one answer shares.
struct ListingKeys {
  // Both keys go into placement_mark together with the owner key that comes with the fragment; the
  // owner_key here is that of the owner who asks.
  BackupKey32 mark_key{};
  BackupKey32 owner_key{};
  std::uint32_t days = 0;
};

std::expected<std::string, VwbRegistryError>
build_unit_record(const VwbRegistryContext& call, VwbConnection& connection,
                  const ListingKeys& keys, std::int64_t owner_id, std::uint64_t budget,
                  const vwb_records::ObjectRow& unit) {
  auto rates = vwb_records::fragment_rates(connection, unit.id, call.now, keys.days);
  if (!rates) {
    return std::unexpected(VwbRegistryError(std::move(rates.error())));
  }
  std::vector<UnitFragmentItem> items;
  items.reserve(rates->size());
  for (const vwb_records::FragmentRate& fragment : *rates) {
    items.push_back({fragment.fragment_index, wire_rate(fragment.online_rate), fragment.absent,
                     placement_mark(keys.mark_key, keys.owner_key, fragment.owner_key)});
  }
  // A unit without a share hash skips the lookup and is formatted with the default value.
  ShareHolderRates holders;
  if (unit.share_hash) {
    auto read = share_holder_rates(call, connection, owner_id, *unit.share_hash);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    holders = std::move(*read);
  }
  return format_unit_record(unit, items, holders.holders, holders.rates, budget);
}

} // namespace

// Stops at the first rate that does not fit, even if a later one is shorter, so what is sent is an
// unbroken run from the front. With 95 bytes written and a budget of 100, " 800" brings the
// payload to 99 and a following " 750" is left out. A payload already at or over the budget gets
// no rates.
void append_holder_rates(std::string& payload, std::span<const std::uint32_t> rates,
                         std::uint64_t budget) {
  for (const std::uint32_t rate : rates) {
    const std::string field = " " + std::to_string(rate);
    if (payload.size() + field.size() > budget) {
      break;
    }
    payload += field;
  }
}

// Only the trailing rates are held to the budget; the fragments are written in full whatever their
// number. The holder count is written before the rates and is not lowered when some are cut, so a
// reader must take the rates up to the end of the payload and not expect as many as the count. A
// private unit of 4096 bytes that needs 1 of 2 fragments has "private 4096 1 2" after its key,
// then index, rate, absent flag and mark for each fragment.
std::string format_unit_record(const vwb_records::ObjectRow& unit,
                               std::span<const UnitFragmentItem> fragments, std::uint64_t holders,
                               std::span<const std::uint32_t> holder_rates, std::uint64_t budget) {
  std::string payload = "unit ";
  payload += hex_encode(key_bytes(unit.object_key));
  payload += unit.share_hash ? " shared " : " private ";
  payload += std::to_string(unit.size_bytes) + " " + std::to_string(unit.required_count) + " " +
             std::to_string(fragments.size());
  for (const UnitFragmentItem& fragment : fragments) {
    payload += " " + std::to_string(fragment.index) + " " + std::to_string(fragment.rate) +
               (fragment.absent ? " 1 " : " 0 ") + hex_encode(key_bytes(fragment.mark));
  }
  payload += " " + std::to_string(holders);
  append_holder_rates(payload, holder_rates, budget);
  return payload;
}

std::expected<ShareHolderRates, VwbRegistryError>
share_holder_rates(const VwbRegistryContext& call, VwbConnection& connection,
                   std::int64_t owner_id, const BackupKey32& share_hash) {
  auto users = vwb_records::share_holder_users(connection, share_hash, owner_id);
  if (!users) {
    return std::unexpected(VwbRegistryError(std::move(users.error())));
  }
  // The count comes from the database, so it stays right when the directory cannot answer.
  ShareHolderRates out{users->size(), {}};
  if (users->empty()) {
    return out;
  }
  std::map<std::string, double> rates;
  // A missing directory and a failed answer are both logged and leave the map empty, so the
  // listing goes on with every holder at 0.
  if (call.sources == nullptr) {
    log_vwb_directory_failure("holder-rates", "no directory");
  } else if (auto answered = call.sources->user_online_rates(*users, call.now); !answered) {
    log_vwb_directory_failure("holder-rates", answered.error());
  } else {
    rates = std::move(*answered);
  }
  out.rates.reserve(users->size());
  for (const std::string& user : *users) {
    const auto found = rates.find(user);
    // A user the directory did not name counts as 0.0, which keeps one rate per holder.
    out.rates.push_back(wire_rate(found == rates.end() ? 0.0 : found->second));
  }
  // Highest first, so that a tight budget cuts off the lowest rates.
  std::ranges::sort(out.rates, std::greater<>());
  return out;
}

VwbHandlerResult handle_list_units(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return vwb_error_reply(wire(MessageType::BackupListUnits), 2);
  }
  const std::optional<UnitListingFields> fields = parse_unit_listing_fields(payload);
  if (!fields) {
    return vwb_error_reply(wire(MessageType::BackupListUnits), 1);
  }
  const VwbRegistryContext& call = request.call;
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  ListingKeys keys;
  auto mark_key = vwb_records::mark_key(*connection);
  if (!mark_key) {
    return std::unexpected(VwbRegistryError(std::move(mark_key.error())));
  }
  auto owner_key = vwb_records::owner_key(*connection, *record.owner);
  if (!owner_key) {
    return std::unexpected(VwbRegistryError(std::move(owner_key.error())));
  }
  keys.mark_key = *mark_key;
  keys.owner_key = *owner_key;
  // The callback is optional; without it the rates are asked for with 0 days.
  keys.days = call.online_rate_days ? call.online_rate_days() : 0;

  VwbRequestOutcome outcome;
  std::uint64_t sent = 0;
  std::optional<BackupKey16> last;
  // Count and last key move only after a record was built, so the closing frame describes just the
  // units really sent.
  const auto add_unit = [&](const vwb_records::ObjectRow& unit) -> std::expected<void, VwbRegistryError> {
    auto built = build_unit_record(call, *connection, keys, *record.owner, record.payload_budget,
                                   unit);
    if (!built) {
      return std::unexpected(std::move(built.error()));
    }
    outcome.replies.push_back(unit_frame(std::move(*built)));
    ++sent;
    last = unit.object_key;
    return {};
  };
  if (fields->page) {
    auto units = vwb_records::list_objects(*connection, *record.owner, fields->after,
                                           fields->limit);
    if (!units) {
      return std::unexpected(VwbRegistryError(std::move(units.error())));
    }
    for (const vwb_records::ObjectRow& unit : *units) {
      if (auto added = add_unit(unit); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  } else {
    for (const BackupKey16& key : fields->keys) {
      auto unit = vwb_records::find_object(*connection, *record.owner, key);
      if (!unit) {
        return std::unexpected(VwbRegistryError(std::move(unit.error())));
      }
      if (!*unit) {
        // An unknown key gets its error frame in its place among the replies and the listing
        // continues. For keys A, B and C with B unknown, the answer is record A, an error for B,
        // record C and then "end 2" with the key of C.
        outcome.replies.push_back(
            vwb_error_frame(5, wire(MessageType::BackupListUnits), hex_encode(key_bytes(key))));
        continue;
      }
      if (auto added = add_unit(**unit); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  // This frame is sent even when no unit was found, as "end 0 -", so the client can tell an empty
  // answer from one still on its way.
  outcome.replies.push_back(unit_frame("end " + std::to_string(sent) + " " +
                                       (last ? hex_encode(key_bytes(*last)) : std::string("-"))));
  return outcome;
}

} // namespace kestrum
