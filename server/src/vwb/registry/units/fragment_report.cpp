/*
 * Collects a device's numbered report parts in request.state.fragment_reports, one entry per
 * session, and prunes the device's stored fragments once the last part is in. Each part's roots
 * pass through roots_on_device before they join the collected set. The entry is moved out of the
 * table before the part is checked and is put back only while more parts are due, so a part out of
 * order or a failed root lookup ends the report, and the sender has to start again at part 0.
 */
#include "vwb/registry/units/fragment_report.hpp"

#include <optional>
#include <utility>

#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace kestrum {

using protocol::MessageType;

std::expected<std::uint64_t, VwbRegistryError>
finish_fragment_report(const VwbRegistryContext& call, std::int64_t device_id,
                       std::int64_t owner_id, bool ledger, const std::set<BackupKey32>& kept) {
  return write_and_publish(call, [&](RecordTransaction& transaction) {
    return vwb_records::prune_device_fragments(transaction, device_id, owner_id, kept, ledger);
  });
}

VwbHandlerResult handle_fragment_report(VwbRequestContext& request, std::string_view payload) {
  VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner || !record.device) {
    return vwb_error_reply(wire(MessageType::BackupFragmentReport), 2);
  }
  auto& reports = request.state.fragment_reports;
  const std::optional<FragmentReportFields> fields = parse_fragment_report(payload);
  if (!fields) {
    reports.erase(request.session);
    return vwb_error_reply(wire(MessageType::BackupFragmentReport), 1);
  }
  const VwbRegistryContext& call = request.call;
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto device = vwb_records::find_device(*connection, *record.owner, *record.device);
  if (!device) {
    return std::unexpected(VwbRegistryError(std::move(device.error())));
  }
  // A session that has been overtaken by a newer one, or whose device has no row, loses its
  // collected parts as well, so they can never lead to a pruning later.
  if (find_newest_device_session(request.state.table, *record.owner, *record.device) !=
          request.session ||
      !*device) {
    reports.erase(request.session);
    return vwb_error_reply(wire(MessageType::BackupFragmentReport), 20);
  }
  VwbFragmentReport report;
  if (const auto found = reports.find(request.session); found != reports.end()) {
    report = std::move(found->second);
    reports.erase(found);
    // Ledger flag, part total and number must all match: after part 0 of 3, only part 1 of 3 with
    // the same flag continues, and a repeated part 0 ends the report.
    if (report.ledger != fields->ledger || report.parts != fields->parts ||
        report.next_part != fields->part) {
      return vwb_error_reply(wire(MessageType::BackupFragmentReport), 1);
    }
  } else if (fields->part != 0) {
    return vwb_error_reply(wire(MessageType::BackupFragmentReport), 1);
  } else {
    report.ledger = fields->ledger;
    report.parts = fields->parts;
  }
  auto held = vwb_records::roots_on_device(*connection, (*device)->id, fields->roots);
  if (!held) {
    return std::unexpected(VwbRegistryError(std::move(held.error())));
  }
  // An empty set is still passed on after the last part, and then every fragment of the device is
  // pruned.
  report.roots.insert(held->begin(), held->end());
  ++report.next_part;
  if (report.next_part < report.parts) {
    reports.emplace(request.session, std::move(report));
    return VwbRequestOutcome{};
  }
  auto finished =
      finish_fragment_report(call, (*device)->id, *record.owner, report.ledger, report.roots);
  if (!finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return VwbRequestOutcome{};
}

} // namespace kestrum
