/*
 * Settles a restore: the requester reports how many bytes each provider delivered, and the
 * providers' owners are credited in one transaction. All reports are checked against the session's
 * tickets before the database is opened, so one bad report refuses the whole receipt with nothing
 * credited. After the commit the changes are published and the tickets for that object are
 * dropped.
 */
#include "vwb/registry/restores/provide_receipt.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "vwb/database/backup_database.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/requests/request_fields.hpp"
#include "vwb/requests/share_restore_fields.hpp"

namespace kestrum {

VwbHandlerResult handle_provide_receipt(VwbRequestContext& request, std::string_view payload) {
  VwbRegistryTables& state = request.state;
  const VwbSessionRecord& record = state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::optional<ReceiptFields> fields = parse_receipt(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  const std::int64_t owner = *record.owner;
  const auto is_mine = [&](const VwbProvideTicket& ticket) {
    return ticket.requester == request.session && ticket.owner_id == owner &&
           ticket.object_key == fields->object_key;
  };
  const auto refuse = [&] {
    return vwb_error_reply(request.message_type, 9, hex_encode(key_bytes(fields->object_key)));
  };
  // Points into the ticket map, whose nodes stay in place; the pointers hold until drop_tickets
  // runs at the end.
  std::vector<std::pair<const VwbProvideTicket*, std::uint64_t>> matched;
  std::set<BackupKey16> named;
  for (const ReceiptReport& report : fields->reports) {
    const auto found = state.tickets.find(report.ticket);
    // The insert comes last and fails for a ticket named twice, so no ticket can be credited two
    // times.
    if (found == state.tickets.end() || !is_mine(found->second) || !named.insert(report.ticket).second) {
      return refuse();
    }
    matched.emplace_back(&found->second, report.bytes);
  }
  // Matters for a receipt without reports: it is accepted only if the session still has a ticket
  // for the object.
  const bool pending =
      std::ranges::any_of(state.tickets, [&](const auto& entry) { return is_mine(entry.second); });
  if (!pending) {
    return refuse();
  }

  auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto transaction = RecordTransaction::begin(*connection, request.call.now);
  if (!transaction) {
    return std::unexpected(VwbRegistryError(std::move(transaction.error())));
  }
  // The credits together never exceed the object's size. For an object of 100 bytes and two
  // tickets that each offered and reported 60, the first earns 60 and the second the remaining 40.
  std::uint64_t budget = matched.empty() ? 0 : matched.front().first->object_size;
  for (const auto& [ticket, reported] : matched) {
    const std::uint64_t credit = std::min({budget, ticket->offered_size, reported});
    if (credit == 0) {
      continue;
    }
    const std::int64_t kind = ticket->kind == VwbProvideTicket::Kind::Fragment ? 1 : 0;
    if (auto credited = vwb_records::credit_assist(*transaction, ticket->provider_owner_id, kind,
                                                   ticket->fragment_id, credit);
        !credited) {
      return std::unexpected(VwbRegistryError(std::move(credited.error())));
    }
    budget -= credit;
  }
  auto changes = transaction->commit();
  if (!changes) {
    return std::unexpected(VwbRegistryError(std::move(changes.error())));
  }
  publish_vwb_records(request.call, *changes);

  // Drops every ticket of this session for the object, including those the receipt did not name.
  // An earlier failure returns before this point and keeps them, so the receipt can be sent again.
  drop_tickets(state, is_mine);
  return VwbRequestOutcome{};
}

} // namespace kestrum
