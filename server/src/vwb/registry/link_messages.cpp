#include "vwb/registry/link_messages.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_apply.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/records/catalogs.hpp"
#include "vwb/records/device_rates.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/device_relay_receive.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/proofs/proof_round.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/registry/storage/relay_writes.hpp"
#include "vwb/registry/storage/server_participant.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void discard(std::uint16_t type, std::string_view error_id = "malformed") {
  DiagnosticLine("KESTRUM_VWB_BACKUP_LINK_DISCARDED")
      .field("message_type", type)
      .field("error_id", error_id)
      .emit();
}

// `decode(body)`; one that fails is logged as discarded under `type`.
template <class Decode>
auto decoded_or_discarded(std::uint16_t type, std::string_view body, Decode decode) {
  auto decoded = decode(body);
  if (!decoded) {
    discard(type);
  }
  return decoded;
}

void sqlite_failure(std::string_view stage, const SqliteError& error) {
  log_vwb_sqlite_failure(stage, wire(MessageType::BackupLinkRecord),
                         error_text(VwbRegistryError(SqliteError(error))));
}

// The serving devices behind links, as the status reports count them.
using ServingSnapshot = std::vector<std::pair<VwbLinkedDeviceKey, std::int32_t>>;

ServingSnapshot serving_snapshot(const VwbLinkTables& links) {
  ServingSnapshot snapshot;
  for (const auto& [key, device] : links.devices) {
    if (device.flag) {
      snapshot.emplace_back(key, device.link);
    }
  }
  return snapshot; // the map's order: sorted
}

void report_if_serving_changed(const VwbRegistryTables& state, const VwbRegistryContext& call,
                               const ServingSnapshot& before) {
  if (serving_snapshot(state.links) != before) {
    send_status_reports(state, call, std::nullopt);
  }
}

VwbLinkedDeviceKey device_key(const VwbOwnerIdentity& identity, const BackupKey16& pc_id) {
  return {identity.username_key, identity.owner_key, pc_id};
}

bool apply_announcement(VwbLinkTables& links, std::int32_t link,
                        const vwb_link::PcAnnouncement& announcement) {
  if (const auto* in = std::get_if<vwb_link::PcIn>(&announcement)) {
    VwbLinkedDevice announced;
    announced.link = link;
    announced.flag = in->flag;
    announced.ipv4 = in->first;
    announced.port = in->second;
    announced.value = in->hash;
    const auto [found, inserted] = links.devices.try_emplace(device_key(in->identity, in->pc_id),
                                                             announced);
    if (inserted) {
      return true;
    }
    VwbLinkedDevice& device = found->second;
    if (device.link != link) {
      device = std::move(announced); // moved to the other link: its roots start anew
      return true;
    }
    announced.roots = device.roots;
    if (announced == device) {
      return false;
    }
    device = std::move(announced);
    return true;
  }
  if (const auto* out = std::get_if<vwb_link::PcOut>(&announcement)) {
    const auto found = links.devices.find(device_key(out->identity, out->pc_id));
    if (found == links.devices.end() || found->second.link != link) {
      return false;
    }
    links.devices.erase(found);
    return true;
  }
  const auto& roots = std::get<vwb_link::Roots>(announcement);
  const auto found = links.devices.find(device_key(roots.identity, roots.pc_id));
  if (found == links.devices.end() || found->second.link != link) {
    return false;
  }
  const std::size_t before = found->second.roots.size();
  found->second.roots.insert(roots.roots.begin(), roots.roots.end());
  return found->second.roots.size() != before;
}

void catalog_failure(VwbLinkTables& links, const VwbCatalogAssemblyKey& key,
                     const VwbRegistryError& error) {
  links.catalogs.erase(key);
  log_vwb_sqlite_failure("link-catalog", wire(MessageType::BackupLinkRecord), error_text(error));
}

// An upload given up: its stored chunks go in one transaction.
void abandon_catalog(VwbRegistryTables& state, const VwbRegistryContext& call,
                     const VwbCatalogAssemblyKey& key, BackupKey16 upload_key) {
  state.links.catalogs.erase(key);
  auto abandoned = write_and_publish(call, [upload_key](RecordTransaction& transaction) {
    return vwb_records::delete_catalog_upload(transaction.connection(), upload_key);
  });
  if (!abandoned) {
    catalog_failure(state.links, key, abandoned.error());
  }
}

// One chunk of a catalog from `link`: chunks must come in sequence from 0; the last one
// joins them into the owner's catalog for that PC.
void store_catalog_chunk(VwbRegistryTables& state, const VwbRegistryContext& call,
                         std::int32_t link, const vwb_link::CatalogChunk& chunk) {
  const VwbCatalogAssemblyKey key{link, chunk.identity.username_key, chunk.identity.owner_key,
                                  chunk.pc_id, chunk.revision};
  auto found = state.links.catalogs.find(key);
  if (found != state.links.catalogs.end() && chunk.index != found->second.next &&
      chunk.index != 0) {
    abandon_catalog(state, call, key, found->second.upload_key);
    discard(wire(MessageType::BackupLinkRecord));
    return;
  }
  if (found == state.links.catalogs.end() && chunk.index != 0) {
    discard(wire(MessageType::BackupLinkRecord));
    return;
  }
  VwbCatalogAssembly assembly;
  if (chunk.index == 0) {
    // A fresh upload; rows of an earlier one of the same key stay for the owner pass.
    if (!call.random || !call.random(std::span<std::uint8_t>(assembly.upload_key))) {
      catalog_failure(state.links, key, VwbRegistryError::random_failed());
      return;
    }
  } else {
    assembly = found->second;
  }
  assembly.next = chunk.index + 1;

  enum class Outcome : std::uint8_t { OwnerUnknown, More, Complete, Incomplete };
  const auto store = [&](RecordTransaction& transaction) -> std::expected<Outcome, SqliteError> {
    VwbConnection& connection = transaction.connection();
    auto owner = vwb_records::find_owner(connection, chunk.identity.username_key,
                                         chunk.identity.owner_key);
    if (!owner) {
      return std::unexpected(std::move(owner.error()));
    }
    if (!*owner) {
      return Outcome::OwnerUnknown;
    }
    auto inserted = vwb_records::insert_catalog_chunk(connection, assembly.upload_key, **owner,
                                                      chunk.pc_id, chunk.revision, chunk.index,
                                                      chunk.chunk, call.now);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    if (assembly.next != chunk.total) {
      return Outcome::More;
    }
    auto finished =
        vwb_records::finish_link_catalog_upload(transaction, assembly.upload_key, chunk.total);
    if (!finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return *finished == vwb_records::VwbCatalogUploadOutcome::Incomplete ? Outcome::Incomplete
                                                                         : Outcome::Complete;
  };
  const auto outcome = write_and_publish(call, store);
  if (!outcome) {
    catalog_failure(state.links, key, outcome.error());
    return;
  }
  switch (*outcome) {
  case Outcome::More:
    state.links.catalogs[key] = assembly;
    break;
  case Outcome::Incomplete:
    state.links.catalogs.erase(key);
    discard(wire(MessageType::BackupLinkRecord), "incomplete-catalog");
    break;
  case Outcome::OwnerUnknown:
  case Outcome::Complete:
    state.links.catalogs.erase(key);
    break;
  }
}

// After a link loss, in one transaction: the stored chunks of its catalog uploads go,
// and its devices that are recorded online are brought up to now and set offline.
void clean_up_lost_link(const VwbRegistryContext& call, std::span<const BackupKey16> uploads,
                        std::span<const VwbLinkedDeviceKey> devices) {
  using Result = std::expected<void, VwbRegistryError>;
  auto cleaned = in_record_transaction(call, [&](RecordTransaction& transaction) -> Result {
    VwbConnection& connection = transaction.connection();
    for (const BackupKey16& upload : uploads) {
      if (auto deleted = vwb_records::delete_catalog_upload(connection, upload); !deleted) {
        return std::unexpected(VwbRegistryError(std::move(deleted.error())));
      }
    }
    std::vector<std::pair<std::int64_t, BackupKey16>> known;
    for (const VwbLinkedDeviceKey& device : devices) {
      auto owner = vwb_records::find_owner(connection, std::get<0>(device), std::get<1>(device));
      if (!owner) {
        return std::unexpected(VwbRegistryError(std::move(owner.error())));
      }
      if (*owner) {
        known.emplace_back(**owner, std::get<2>(device));
      }
    }
    if (!known.empty()) {
      const std::uint32_t days = call.online_rate_days ? call.online_rate_days() : 0;
      if (auto marked = vwb_records::mark_devices_offline(transaction, known, days); !marked) {
        return std::unexpected(VwbRegistryError(std::move(marked.error())));
      }
    }
    if (auto committed = commit_and_publish(call, transaction); !committed) {
      return std::unexpected(VwbRegistryError(std::move(committed.error())));
    }
    return {};
  });
  if (!cleaned) {
    log_vwb_sqlite_failure("link-lost", 0, error_text(cleaned.error()));
  }
}

// The sessions here whose users share `hash` now, the server's own storage left out (it
// shares no files). A failing share roots read skips that session.
std::vector<SessionHandle> sharing_sessions(const VwbRegistryTables& state, const VwbRegistryContext& call,
                                            const BackupKey32& hash) {
  std::vector<SessionHandle> found;
  if (call.sources == nullptr) {
    return found;
  }
  for (const auto& [session, record] : state.table.records) {
    if (!record.owner || !record.device || session == state.participant.console) {
      continue;
    }
    auto roots = call.sources->share_roots(std::span(&session, 1), {});
    if (!roots) {
      log_vwb_directory_failure("link-holders", roots.error());
      continue;
    }
    if (std::ranges::any_of(roots->roots, [&](const ShareRootSize& root) { return root.root == hash; })) {
      found.push_back(session);
    }
  }
  return found;
}

// A fragment recorded on a device served here: its proofs start when the session has
// none due and none outstanding.
void schedule_local_proof(VwbRegistryTables& state, const VwbRegistryContext& call, VwbConnection& connection,
                          std::int64_t device_id) {
  const auto failed = [](const SqliteError& error) {
    log_vwb_sqlite_failure("link-clock", wire(MessageType::BackupProofChallenge),
                           error_text(VwbRegistryError(SqliteError(error))));
  };
  auto device = vwb_records::device_owner_and_pc(connection, device_id);
  if (!device) {
    failed(device.error());
    return;
  }
  if (!*device) {
    return;
  }
  const auto served = state.table.device_index.find(**device);
  if (served == state.table.device_index.end()) {
    return;
  }
  VwbProofSchedule& schedule = state.table.challenges[served->second];
  if (schedule.pending || schedule.next_due) {
    return;
  }
  const std::uint32_t days = call.online_rate_days ? call.online_rate_days() : 0;
  auto due = device_next_proof(connection, **device, call.now, days);
  if (!due) {
    failed(due.error());
    return;
  }
  schedule.next_due = *due;
}

bool dispatch(VwbRegistryTables& state, const VwbRegistryContext& call, std::int32_t link,
              const protocol::Frame& frame) {
  const std::string_view body = frame.payload.view();
  switch (frame.message_type) {
  case wire(MessageType::BackupLinkRecord): {
    auto decoded =
        decoded_or_discarded(wire(MessageType::BackupLinkRecord), body, decode_vwb_link_8042);
    if (!decoded) {
      return false;
    }
    if (const auto* record = std::get_if<VwbLinkRecord>(&*decoded)) {
      return apply_vwb_link_record(state, call, *record);
    }
    store_catalog_chunk(state, call, link, std::get<vwb_link::CatalogChunk>(*decoded));
    return false;
  }
  case wire(MessageType::BackupLinkDeletion): {
    auto tombstone =
        decoded_or_discarded(wire(MessageType::BackupLinkDeletion), body, decode_vwb_link_8043);
    if (!tombstone) {
      return false;
    }
    return apply_vwb_link_record(state, call, VwbLinkRecord(std::move(*tombstone)));
  }
  case wire(MessageType::BackupLinkCount):
    if (!decode_vwb_link_8044(body)) {
      discard(wire(MessageType::BackupLinkCount));
    }
    send_status_reports(state, call, std::nullopt);
    return false;
  case wire(MessageType::BackupLinkAnnouncement): {
    auto announcement =
        decoded_or_discarded(wire(MessageType::BackupLinkAnnouncement), body, decode_vwb_link_8045);
    if (!announcement) {
      return false;
    }
    const ServingSnapshot before = serving_snapshot(state.links);
    const bool changed = apply_announcement(state.links, link, *announcement);
    report_if_serving_changed(state, call, before);
    return changed;
  }
  case wire(MessageType::BackupLinkRelayReply):
    if (auto answer = decoded_or_discarded(wire(MessageType::BackupLinkRelayReply), body,
                                           decode_vwb_link_8047)) {
      handle_vwb_relay_answer(state, call, link, *answer);
    }
    return false;
  case wire(MessageType::BackupLinkRelayRequest):
    if (auto request = decoded_or_discarded(wire(MessageType::BackupLinkRelayRequest), body,
                                            decode_vwb_link_8046)) {
      handle_vwb_relay_request(state, call, link, *request);
    }
    return false;
  default:
    return false;
  }
}

} // namespace

bool handle_vwb_link_message(VwbRegistryTables& state, const VwbRegistryContext& call,
                             std::int32_t link, const protocol::Frame& frame) {
  if (!call.registry_path || !call.settings.enabled) {
    return false;
  }
  run_server_participant(state, call);
  const bool changed = dispatch(state, call, link, frame);
  flush_link_outbox(state, call);
  return changed;
}

bool apply_vwb_link_record(VwbRegistryTables& state, const VwbRegistryContext& call,
                           const VwbLinkRecord& record) {
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    log_vwb_sqlite_failure("link-apply", wire(MessageType::BackupLinkRecord),
                           error_text(connection.error()));
    return false;
  }
  // This server speaks for a device connected to it: a peer's copy saying offline only
  // moves the revision.
  bool local_device = false;
  const auto* device = std::get_if<vwb_link::Device>(&record);
  if (device != nullptr && !device->rate_online) {
    auto owner = vwb_records::find_owner(*connection, device->identity.username_key,
                                         device->identity.owner_key);
    if (!owner) {
      sqlite_failure("link-device", owner.error());
      return false;
    }
    local_device = *owner && state.table.device_index.contains({**owner, device->pc_id});
  }
  auto transaction = RecordTransaction::begin(*connection, call.now);
  if (!transaction) {
    sqlite_failure("link-apply", transaction.error());
    return false;
  }
  bool changed = false;
  if (local_device) {
    auto kept = vwb_records::keep_local_device_online(*transaction, device->identity,
                                                      device->pc_id, device->sync_revision);
    if (!kept) {
      sqlite_failure("link-apply", kept.error());
      return false;
    }
    local_device = *kept;
  }
  std::optional<BackupKey32> shared;
  std::vector<SessionHandle> holders;
  std::optional<std::int64_t> placed_device;
  bool ledger_taken = false;
  if (!local_device) {
    auto applied = vwb_records::apply_link_record(*transaction, record,
                                                  call.now - kLinkStaleSeconds,
                                                  call.now - kLinkSupersededSeconds,
                                                  state.links.ledger_joined);
    if (!applied) {
      sqlite_failure("link-apply", applied.error());
      return false;
    }
    changed = applied->changed;
    ledger_taken = applied->ledger_changed;
    shared = applied->shared_object;
    placed_device = applied->placed_device;
  }
  if (shared) {
    holders = sharing_sessions(state, call, *shared);
    for (const SessionHandle& session : holders) {
      const VwbSessionRecord& holder = state.table.records.at(session);
      if (auto added = vwb_records::add_share_holder(*transaction, *holder.owner, *holder.device, *shared);
          !added) {
        sqlite_failure("link-apply", added.error());
        return false;
      }
    }
  }
  if (auto committed = commit_and_publish(call, *transaction); !committed) {
    sqlite_failure("link-apply", committed.error());
    return false;
  }
  for (const SessionHandle& session : holders) {
    if (const auto found = state.table.records.find(session); found != state.table.records.end()) {
      found->second.holder_roots.insert(*shared);
    }
  }
  if (placed_device) {
    schedule_local_proof(state, call, transaction->connection(), *placed_device);
  }
  // Joined once this server took the ledger of a peer with owners; a ledger it kept its
  // own against leaves it free to follow a peer once it has no owners of its own.
  if (const auto* ledger = std::get_if<vwb_link::Ledger>(&record);
      ledger_taken && ledger != nullptr && ledger->owner_count != 0) {
    state.links.ledger_joined = true;
  }
  if (changed) {
    send_status_reports(state, call, std::nullopt);
  }
  return changed;
}

void handle_vwb_link_lost(VwbRegistryTables& state, const VwbRegistryContext& call,
                          const std::set<std::int32_t>& connected) {
  const ServingSnapshot before = serving_snapshot(state.links);
  std::vector<VwbLinkedDeviceKey> lost;
  std::erase_if(state.links.devices, [&](const auto& entry) {
    if (connected.contains(entry.second.link)) {
      return false;
    }
    lost.push_back(entry.first);
    return true;
  });
  std::vector<BackupKey16> withdrawn;
  for (const auto& [key, placement] : state.placements) {
    if (placement.holder.kind == VwbHolderKind::LinkedDevice && !connected.contains(placement.holder.link)) {
      withdrawn.push_back(key);
    }
  }
  for (const BackupKey16& key : withdrawn) {
    withdraw_placement(state, key);
  }
  std::erase_if(state.tickets, [&](const auto& entry) {
    return entry.second.behind_link && !connected.contains(entry.second.link);
  });
  std::erase_if(state.relays,
                [&](const auto& entry) { return !connected.contains(entry.second.link); });
  // The storage writes those relays fed have nobody to finish them.
  drop_stale_relay_writes(state);
  std::vector<BackupKey16> uploads;
  std::erase_if(state.links.catalogs, [&](const auto& entry) {
    if (connected.contains(std::get<0>(entry.first))) {
      return false;
    }
    uploads.push_back(entry.second.upload_key);
    return true;
  });
  if ((!uploads.empty() || !lost.empty()) && call.registry_path) {
    clean_up_lost_link(call, uploads, lost);
  }
  report_if_serving_changed(state, call, before);
  flush_link_outbox(state, call);
}

std::set<std::int64_t> vwb_connected_owner_ids(const VwbRegistryTables& state,
                                               VwbConnection& connection) {
  std::set<std::int64_t> owners = state.table.online_owners;
  for (const auto& [handle, record] : state.table.records) {
    if (record.owner) {
      owners.insert(*record.owner);
    }
  }
  std::set<std::int64_t> linked;
  for (const auto& [key, device] : state.links.devices) {
    auto owner = vwb_records::find_owner(connection, std::get<0>(key), std::get<1>(key));
    if (!owner) {
      log_vwb_sqlite_failure("link-online", 0,
                             error_text(VwbRegistryError(std::move(owner.error()))));
      return owners;
    }
    if (*owner) {
      linked.insert(**owner);
    }
  }
  owners.insert(linked.begin(), linked.end());
  return owners;
}

} // namespace kestrum
