/*
 * Changes an owner's stored units along one common path: the session must have an owner, the
 * payload must parse, the unit is looked up under that owner, and the write then runs in a
 * transaction through write_and_publish. Because the lookup takes the owner's id, another owner's
 * unit is answered like one that does not exist. Refusals are replies with a code, while database
 * failures travel back as unexpected values. Lookup and write are separate steps, so the row found
 * first stays valid only because the registry lock is held across both.
 */
#include "vwb/registry/units/unit_changes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

std::string unit_tag(const BackupKey16& key) { return hex_encode(key_bytes(key)); }

// The result has two layers: an unexpected value means that the lookup failed, and an empty
// optional means that the owner has no such unit. Callers must test them in that order before they
// use the row.
std::expected<std::optional<vwb_records::ObjectRow>, VwbRegistryError>
find_owned_unit(const VwbRegistryContext& call, std::int64_t owner_id, const BackupKey16& key) {
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto unit = vwb_records::find_object(*connection, owner_id, key);
  if (!unit) {
    return std::unexpected(VwbRegistryError(std::move(unit.error())));
  }
  return std::move(*unit);
}

// Zero is accepted only as the pair 0 0, and only for a shared unit. So 3 of 5 passes, while 0 of
// 5, 6 of 5 and 3 of 256 fail.
bool valid_required_count(const RequiredCountFields& fields, bool shared) noexcept {
  if (fields.required == 0 && fields.total == 0) {
    return shared;
  }
  return fields.required >= 1 && fields.required <= fields.total && fields.total <= 255;
}

} // namespace

VwbHandlerResult handle_required_count(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(wire(MessageType::BackupRequiredCount), payload, 2);
  }
  const std::optional<RequiredCountFields> fields = parse_required_count_fields(payload);
  if (!fields) {
    return reject_request(wire(MessageType::BackupRequiredCount), payload, 1);
  }
  // The unit is read before the counts are checked, because its share hash decides whether 0 0 is
  // allowed. An unknown unit with bad counts therefore gets code 5, not 1.
  auto unit = find_owned_unit(request.call, *record.owner, fields->unit_key);
  if (!unit) {
    return std::unexpected(std::move(unit.error()));
  }
  if (!*unit) {
    return vwb_error_reply(wire(MessageType::BackupRequiredCount), 5, unit_tag(fields->unit_key));
  }
  if (!valid_required_count(*fields, (*unit)->share_hash.has_value())) {
    return vwb_error_reply(wire(MessageType::BackupRequiredCount), 1, unit_tag(fields->unit_key));
  }
  const std::int64_t id = (*unit)->id;
  // The new count and the object's stamp are written in the same transaction, so that they belong
  // together. The bool carries no meaning; the code below looks only at success or failure.
  auto written = write_and_publish(request.call, [&](RecordTransaction& transaction) {
    auto updated = transaction.connection().run(
        "UPDATE backup_objects SET required_count = ?2 WHERE id = ?1", id,
        static_cast<std::int64_t>(fields->required));
    if (!updated) {
      return std::expected<bool, SqliteError>(std::unexpected(std::move(updated.error())));
    }
    auto stamped = transaction.stamp(RecordKind::Object, id);
    if (!stamped) {
      return std::expected<bool, SqliteError>(std::unexpected(std::move(stamped.error())));
    }
    return std::expected<bool, SqliteError>(true);
  });
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return VwbRequestOutcome{};
}

VwbHandlerResult handle_forget_unit(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(wire(MessageType::BackupForgetUnit), payload, 2);
  }
  const std::optional<BackupKey16> key = parse_forget_unit_fields(payload);
  if (!key) {
    return reject_request(wire(MessageType::BackupForgetUnit), payload, 1);
  }
  // The keys are gathered first because withdraw_placement is given the whole state and may change
  // the map; erasing entries during the loop could invalidate its iterator.
  std::vector<BackupKey16> offered;
  for (const auto& [placement_key, placement] : request.state.placements) {
    // Unit keys are looked up per owner, so the key alone is not enough: another owner's placement
    // with the same unit key has to stay.
    if (placement.placer_owner_id == *record.owner && placement.unit_key == *key) {
      offered.push_back(placement_key);
    }
  }
  // This comes before the database is touched, so the placements stay withdrawn even when the
  // lookup or the delete below fails.
  for (const BackupKey16& placement_key : offered) {
    withdraw_placement(request.state, placement_key);
  }
  auto unit = find_owned_unit(request.call, *record.owner, *key);
  if (!unit) {
    return std::unexpected(std::move(unit.error()));
  }
  if (!*unit) {
    return reject_request(wire(MessageType::BackupForgetUnit), payload, 5);
  }
  auto removed = write_and_publish(request.call, [&](RecordTransaction& transaction) {
    auto deleted = vwb_records::delete_object(transaction, **unit);
    if (!deleted) {
      return std::expected<bool, SqliteError>(std::unexpected(std::move(deleted.error())));
    }
    return std::expected<bool, SqliteError>(true);
  });
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return VwbRequestOutcome{};
}

VwbHandlerResult handle_forget_fragment(VwbRequestContext& request, std::string_view payload) {
  const VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(wire(MessageType::BackupForgetFragment), payload, 2);
  }
  const std::optional<ForgetFragmentFields> fields = parse_forget_fragment_fields(payload);
  if (!fields) {
    return reject_request(wire(MessageType::BackupForgetFragment), payload, 1);
  }
  const std::string tag = unit_tag(fields->unit_key) + " " + std::to_string(fields->index);
  auto unit = find_owned_unit(request.call, *record.owner, fields->unit_key);
  if (!unit) {
    return std::unexpected(std::move(unit.error()));
  }
  if (!*unit) {
    return vwb_error_reply(wire(MessageType::BackupForgetFragment), 5, tag);
  }
  // NotFound and BelowRequired come back as ordinary values, not as errors, so for
  // write_and_publish these are successful runs. The code sent to the owner is chosen afterwards.
  auto removed = write_and_publish(request.call, [&](RecordTransaction& transaction) {
    return vwb_records::remove_object_fragment(transaction, **unit, fields->index);
  });
  if (!removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // The switch has no default, so a compiler that warns about unhandled enum values can point out
  // a new outcome. Until it gets a case, such an outcome would be answered with 16.
  switch (*removed) {
  case vwb_records::RemoveFragmentOutcome::Removed:
    return VwbRequestOutcome{};
  case vwb_records::RemoveFragmentOutcome::NotFound:
    return vwb_error_reply(wire(MessageType::BackupForgetFragment), 15, tag);
  case vwb_records::RemoveFragmentOutcome::BelowRequired:
    break;
  }
  return vwb_error_reply(wire(MessageType::BackupForgetFragment), 16, tag);
}

} // namespace kestrum
