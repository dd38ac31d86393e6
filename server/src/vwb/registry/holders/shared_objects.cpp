#include "vwb/registry/holders/shared_objects.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/units/unit_listing.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"
#include "vwb/requests/share_restore_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::uint64_t kMaxObjectSize = std::numeric_limits<std::int64_t>::max();

// Whether the session shares a file of exactly this hash and size; none (logged) when
// the directory cannot tell.
std::optional<bool> session_shares(const VwbRegistryContext& call, const SessionHandle& session,
                                   const BackupKey32& hash, std::uint64_t size) {
  if (call.sources == nullptr) {
    log_vwb_directory_failure("register-roots", "no directory");
    return std::nullopt;
  }
  auto answer = call.sources->share_roots(std::span(&session, 1), {});
  if (!answer) {
    log_vwb_directory_failure("register-roots", answer.error());
    return std::nullopt;
  }
  return std::ranges::any_of(answer->roots, [&](const ShareRootSize& root) {
    return root.root == hash && root.size == size;
  });
}

struct ShareHolder {
  SessionHandle session;
  std::int64_t owner_id = 0;
  BackupKey16 pc_id{};
};

// The requesting session first, then every other bound session on a device that shares
// the content now, in the directory's order. A directory failure keeps only the first.
std::vector<ShareHolder> collect_share_holders(const VwbSessionTable& table,
                                               const VwbRegistryContext& call,
                                               const SessionHandle& session,
                                               const VwbSessionRecord& record,
                                               const BackupKey32& share_hash) {
  std::vector<ShareHolder> holders{{session, *record.owner, *record.device}};
  std::vector<SessionHandle> others;
  for (const auto& [handle, other] : table.records) {
    if (handle != session && other.owner && other.device) {
      others.push_back(handle);
    }
  }
  if (others.empty()) {
    return holders;
  }
  std::ranges::sort(others);
  auto answer = call.sources != nullptr
                    ? call.sources->share_roots(std::span(&session, 1), others)
                    : std::expected<ShareRootSet, std::string>(std::unexpected(std::string("no directory")));
  if (!answer) {
    log_vwb_directory_failure("register-holders", answer.error());
    return holders;
  }
  std::set<SessionHandle> taken{session};
  for (const ShareRootHolder& holder : answer->holders) {
    if (holder.root != share_hash || !taken.insert(holder.holder).second) {
      continue;
    }
    const VwbSessionRecord& other = table.records.at(holder.holder);
    holders.push_back({holder.holder, *other.owner, *other.device});
  }
  return holders;
}

std::expected<void, VwbRegistryError>
write_shared_object(const VwbRegistryContext& call, std::int64_t owner_id,
                    const BackupKey16& object_key, const BackupKey32& share_hash,
                    const BackupKey16& pc_id, std::uint64_t size,
                    const std::vector<ShareHolder>& holders) {
  return write_and_publish(call, [&](RecordTransaction& transaction) -> std::expected<void, SqliteError> {
    auto inserted = vwb_records::insert_shared_object(transaction, owner_id, object_key,
                                                      share_hash, pc_id,
                                                      std::min(size, kMaxObjectSize));
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    for (const ShareHolder& holder : holders) {
      auto added =
          vwb_records::add_share_holder(transaction, holder.owner_id, holder.pc_id, share_hash);
      if (!added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    return {};
  });
}

std::expected<protocol::Frame, VwbRegistryError>
reply_registered_object(const VwbRegistryContext& call, const VwbSessionRecord& record,
                        const BackupKey16& object_key, const BackupKey32& share_hash) {
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto rates = share_holder_rates(call, *connection, *record.owner, share_hash);
  if (!rates) {
    return std::unexpected(std::move(rates.error()));
  }
  return vwb_frame(wire(MessageType::BackupRegisteredObject),
                   format_registered_object(object_key, share_hash, rates->holders, rates->rates,
                                            record.payload_budget));
}

// Whether the device has room for `size` more bytes of shared data: with the share held
// well enough by others it is share capacity not yet used, else base allowance; either
// way the spare room must also take the device's catalog.
bool has_room(const VwbAllowanceFigures& figures, bool held, std::uint64_t size,
              const std::optional<CatalogRevision>& catalog) {
  const std::uint64_t capacity = figures.share_capacity;
  const std::uint64_t usage = figures.share_usage;
  const std::uint64_t base = figures.base_allowance;
  if (held ? capacity < saturating_add(usage, size) : base < size) {
    return false;
  }
  const std::uint64_t spare = capacity < usage ? base : saturating_add(base, capacity - usage);
  const std::uint64_t needed = catalog ? saturating_add(size, catalog->body_bytes) : size;
  return spare >= needed;
}

} // namespace

protocol::Frame vwb_registration_error(std::uint16_t code, const BackupKey16& object_key) {
  return vwb_error_frame(code, wire(MessageType::BackupRegisterRoots),
                         hex_encode(key_bytes(object_key)));
}

std::string format_registered_object(const BackupKey16& object_key, const BackupKey32& share_hash,
                                     std::uint64_t holders, std::span<const std::uint32_t> rates,
                                     std::uint64_t budget) {
  std::string payload = hex_encode(key_bytes(object_key));
  payload += ' ';
  payload += hex_encode(key_bytes(share_hash));
  payload += ' ';
  payload += std::to_string(holders);
  append_holder_rates(payload, rates, budget);
  return payload;
}

std::expected<protocol::Frame, VwbRegistryError>
register_shared_object(VwbRegistryTables& state, const VwbRegistryContext& call,
                       const SessionHandle& session, const BackupKey16& object_key,
                       const BackupKey32& share_hash, std::uint64_t size) {
  const auto found = state.table.records.find(session);
  if (found == state.table.records.end() || !found->second.owner || !found->second.device) {
    return vwb_error_frame(2, wire(MessageType::BackupRegisterRoots));
  }
  const VwbSessionRecord& record = found->second;
  const std::int64_t owner = *record.owner;
  const BackupKey16 pc = *record.device;
  std::vector<ShareHolder> holders;
  {
    auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto object = vwb_records::find_object(*connection, owner, object_key);
    if (!object) {
      return std::unexpected(VwbRegistryError(std::move(object.error())));
    }
    if (*object) {
      if ((*object)->share_hash != share_hash) {
        return vwb_registration_error(10, object_key);
      }
      if ((*object)->size_bytes != size) {
        return vwb_registration_error(6, object_key);
      }
      return reply_registered_object(call, record, object_key, share_hash);
    }
    auto device = vwb_records::find_device(*connection, owner, pc);
    if (!device) {
      return std::unexpected(VwbRegistryError(std::move(device.error())));
    }
    auto figures = storage_allowance(state, call, *connection, owner, pc,
                                     session_data_port(state, call, session));
    if (!figures) {
      return std::unexpected(std::move(figures.error()));
    }
    auto catalog = vwb_records::catalog_revision(*connection, owner, pc);
    if (!catalog) {
      return std::unexpected(VwbRegistryError(std::move(catalog.error())));
    }
    auto held = share_is_held(state, call, *connection, owner, pc, share_hash);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    if (!*device || !has_room(*figures, *held, size, *catalog)) {
      return vwb_registration_error(7, object_key);
    }
    holders = collect_share_holders(state.table, call, session, record, share_hash);
  }
  if (auto written = write_shared_object(call, owner, object_key, share_hash, pc, size, holders);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  for (const ShareHolder& holder : holders) {
    if (const auto other = state.table.records.find(holder.session);
        other != state.table.records.end()) {
      other->second.holder_roots.insert(share_hash);
    }
  }
  return reply_registered_object(call, state.table.records.at(session), object_key, share_hash);
}

VwbHandlerResult handle_register_roots(VwbRequestContext& request, std::string_view payload) {
  VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner || !record.device) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::optional<RegisterRootsFields> fields = parse_register_roots(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  const std::optional<bool> shared =
      session_shares(request.call, request.session, fields->share_hash, fields->size);
  if (!shared || !*shared) {
    return vwb_error_reply(request.message_type, 10, hex_encode(key_bytes(fields->object_key)));
  }
  if (record.proved_roots.contains(fields->share_hash)) {
    auto frame = register_shared_object(request.state, request.call, request.session,
                                        fields->object_key, fields->share_hash, fields->size);
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    VwbRequestOutcome outcome;
    outcome.replies.push_back(std::move(*frame));
    return outcome;
  }
  std::erase_if(record.parked, [&](const VwbParkedRegistration& parked) {
    return parked.object_key == fields->object_key;
  });
  record.parked.push_back({fields->share_hash, fields->object_key, fields->size});
  VwbRequestOutcome outcome;
  outcome.flag = 1; // the session proves this content next
  return outcome;
}

} // namespace kestrum
