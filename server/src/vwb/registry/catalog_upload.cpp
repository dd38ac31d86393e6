/*
 * Takes in a PC's catalog as numbered chunks and swaps it in for the stored one when the last
 * chunk has arrived. handle_catalog_upload drives the work and keeps one entry per session in
 * catalog_uploads: it takes the entry out, lets a step run, and puts the new state back only while
 * more chunks are due. Sequence 0 goes through start_catalog_upload, later chunks go straight to
 * store_catalog_chunk, and finish_catalog_upload makes the final decision. Between requests the
 * chunk data rests in the database under the upload key, each step using a write transaction of
 * its own. An upload that is dropped therefore needs its rows deleted as well as its entry, which
 * abandon_catalog_upload does.
 */
#include "vwb/registry/catalog_upload.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/catalogs.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Names the upload in replies, as the PC id in hex, a space and the decimal revision, so the
// receiver can tell which upload an answer belongs to.
std::string upload_tag(const BackupKey16& pc_id, std::uint64_t revision) {
  return hex_encode(key_bytes(pc_id)) + " " + std::to_string(revision);
}

// The first refusal of a session as too large is logged; every one is counted.
void log_catalog_too_large(VwbSessionRecord& record, const BackupKey16& pc_id,
                           std::uint64_t size, std::uint64_t room) {
  if (record.catalog_refusals++ > 0) {
    return;
  }
  DiagnosticLine("KESTRUM_VWB_BACKUP_CATALOG_TOO_LARGE")
      .field("user", record.username)
      .field("ip", ip_address_text(record.address))
      .field("pc", hex_encode(key_bytes(pc_id)))
      .field("size", size)
      .field("room", room)
      .emit();
}

// One write transaction on a fresh connection, committed and published.
class CatalogWrite {
public:
  // Needs call.registry_path to be set, as it is dereferenced unchecked. The transaction must
  // begin on the connection already moved to the heap, not on the local one, whose address ends
  // with this function. Returning without commit keeps nothing, since SQLite rolls back an open
  // transaction when its connection closes.
  static std::expected<CatalogWrite, VwbRegistryError> begin(const VwbRegistryContext& call) {
    auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    CatalogWrite write(call, std::move(*connection));
    auto transaction = RecordTransaction::begin(*write.connection_, call.now);
    if (!transaction) {
      return std::unexpected(VwbRegistryError(std::move(transaction.error())));
    }
    write.transaction_.emplace(std::move(*transaction));
    return write;
  }
  [[nodiscard]] VwbConnection& connection() noexcept { return *connection_; }
  [[nodiscard]] RecordTransaction& transaction() noexcept { return *transaction_; }
  std::expected<void, VwbRegistryError> commit() {
    auto changes = transaction_->commit();
    if (!changes) {
      return std::unexpected(VwbRegistryError(std::move(changes.error())));
    }
    // Publishing follows a successful commit, so nobody is told of changes that did not last.
    publish_vwb_records(*call_, transaction_->connection(), *changes);
    return {};
  }

private:
  CatalogWrite(const VwbRegistryContext& call, VwbConnection connection)
      : call_(&call), connection_(std::make_unique<VwbConnection>(std::move(connection))) {}
  // Not owned: the context has to outlive this object, because commit reads it again.
  const VwbRegistryContext* call_;
  std::unique_ptr<VwbConnection> connection_; // stays put while the transaction points at it
  // Declared after the connection so that it is destroyed before it.
  std::optional<RecordTransaction> transaction_;
};

// The owner's room for the PC's catalog.
std::expected<std::uint64_t, VwbRegistryError> catalog_room(VwbRequestContext& request,
                                                            VwbConnection& connection,
                                                            std::int64_t owner_id,
                                                            const BackupKey16& pc_id) {
  // Uses the caller's connection, so the figures are read inside the transaction that is deciding
  // on the upload.
  auto figures =
      storage_allowance(request.state, request.call, connection, owner_id, pc_id,
                        session_data_port(request.state, request.call, request.session));
  if (!figures) {
    return std::unexpected(std::move(figures.error()));
  }
  return figures->room();
}

// What an upload holds so far, and the owner's stored catalog of its PC (none yet).
struct UploadSizes {
  std::uint64_t bytes = 0;
  std::optional<CatalogRevision> stored;
};

// Needs record.owner to be set; handle_catalog_upload turns away sessions without one before any
// upload starts.
std::expected<UploadSizes, VwbRegistryError> upload_sizes(VwbConnection& connection,
                                                          const VwbSessionRecord& record,
                                                          const VwbCatalogUpload& upload) {
  auto size = vwb_records::catalog_upload_bytes(connection, upload.upload_key);
  if (!size) {
    return std::unexpected(VwbRegistryError(std::move(size.error())));
  }
  auto stored = vwb_records::catalog_revision(connection, *record.owner, upload.pc_id);
  if (!stored) {
    return std::unexpected(VwbRegistryError(std::move(stored.error())));
  }
  return UploadSizes{*size, std::move(*stored)};
}

// What one chunk led to. The reply is a refusal to send, if there is one. The next state is the
// upload to carry on with: storing when further chunks are to be kept, not storing when the rest
// is to be swallowed, and empty when nothing more is expected.
struct ChunkStep {
  std::optional<protocol::Frame> reply;
  std::optional<VwbCatalogUpload> next;
};

// Inserts the chunk first and measures afterwards, so the size checked includes it. An upload that
// outgrows its limit is thus stopped at the chunk that crosses it, not at the end.
std::expected<ChunkStep, VwbRegistryError>
store_catalog_chunk(VwbRequestContext& request, VwbSessionRecord& record, VwbCatalogUpload upload,
                    const CatalogChunkFields& chunk) {
  auto write = CatalogWrite::begin(request.call);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  VwbConnection& connection = write->connection();
  if (auto inserted = vwb_records::insert_catalog_chunk(
          connection, upload.upload_key, *record.owner, upload.pc_id, upload.revision,
          chunk.sequence, chunk.data, request.call.now);
      !inserted) {
    return std::unexpected(VwbRegistryError(std::move(inserted.error())));
  }
  auto sizes = upload_sizes(connection, record, upload);
  if (!sizes) {
    return std::unexpected(std::move(sizes.error()));
  }
  // With 500 bytes of room and a stored catalog of 900, the limit is 900 and an upload of 800
  // passes; with a stored catalog of 300 the limit is the room, 500. A size equal to the limit is
  // accepted.
  const std::uint64_t size = sizes->bytes;
  const std::optional<CatalogRevision>& stored = sizes->stored;
  auto room = catalog_room(request, connection, *record.owner, upload.pc_id);
  if (!room) {
    return std::unexpected(std::move(room.error()));
  }
  // A catalog may always grow back to the size of the one it replaces.
  const std::uint64_t limit =
      stored && stored->body_bytes > *room ? stored->body_bytes : *room;
  const bool too_large = size > limit;
  // Earlier chunks were committed by earlier requests, so a rollback would not remove them. They
  // are deleted explicitly, and the commit below runs for a refusal too.
  if (too_large) {
    if (auto deleted = vwb_records::delete_catalog_upload(connection, upload.upload_key);
        !deleted) {
      return std::unexpected(VwbRegistryError(std::move(deleted.error())));
    }
  }
  if (auto committed = write->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // The upload was passed by value, so this changes only the copy that is handed back in the step.
  upload.next = chunk.sequence + 1;
  if (!too_large) {
    return ChunkStep{std::nullopt, upload};
  }
  log_catalog_too_large(record, upload.pc_id, size, *room);
  ChunkStep step{vwb_error_frame(12, wire(MessageType::BackupCatalogChunk),
                                 upload_tag(upload.pc_id, upload.revision)),
                 std::nullopt};
  // The sender may still have chunks under way. Keeping the upload as not storing lets them pass
  // without an error for each. With 5 chunks and a refusal at sequence 2, chunks 3 and 4 are
  // swallowed; a refusal at sequence 4 leaves nothing to wait for.
  if (upload.next < upload.chunks) {
    upload.storing = false;
    step.next = upload;
  }
  return step;
}

// Reads the stored revision again, because the earlier chunks ran in separate transactions and
// another upload may have been stored since the first one.
std::expected<protocol::Frame, VwbRegistryError>
finish_catalog_upload(VwbRequestContext& request, VwbSessionRecord& record,
                      const VwbCatalogUpload& upload) {
  const std::string tag = upload_tag(upload.pc_id, upload.revision);
  auto write = CatalogWrite::begin(request.call);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  VwbConnection& connection = write->connection();
  auto sizes = upload_sizes(connection, record, upload);
  if (!sizes) {
    return std::unexpected(std::move(sizes.error()));
  }
  const std::uint64_t size = sizes->bytes;
  const std::optional<CatalogRevision>& stored = sizes->stored;
  // Zero means accepted. The other codes are 1 for an empty catalog, 11 for a revision that is not
  // newer than the stored one, and 12 for one that does not fit.
  std::uint16_t refusal = 0;
  bool check_room = false;
  if (size == 0) {
    refusal = 1;
  } else if (!stored) {
    check_room = true;
  } else if (stored->revision < upload.revision) {
    // Replacing a larger catalog never needs more room than it had.
    check_room = stored->body_bytes < size;
  } else {
    // Equal revisions end here too, so a revision that is already stored is not replaced.
    refusal = 11;
  }
  if (check_room) {
    // Reached for a first catalog or one that grows. Replacing 900 bytes with 800 skips this,
    // while replacing 900 with 1000 needs room for all 1000, not just the extra 100.
    auto room = catalog_room(request, connection, *record.owner, upload.pc_id);
    if (!room) {
      return std::unexpected(std::move(room.error()));
    }
    if (size > *room) {
      refusal = 12;
      log_catalog_too_large(record, upload.pc_id, size, *room);
    }
  }
  // A refused upload leaves no chunks behind. The deletion is a write like any other, so it shares
  // the commit below with the accepted case.
  if (refusal != 0) {
    if (auto deleted = vwb_records::delete_catalog_upload(connection, upload.upload_key);
        !deleted) {
      return std::unexpected(VwbRegistryError(std::move(deleted.error())));
    }
  } else if (auto joined = vwb_records::store_catalog_upload(write->transaction(),
                                                             upload.upload_key);
             !joined) {
    return std::unexpected(VwbRegistryError(std::move(joined.error())));
  }
  if (auto committed = write->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // The reply is built only after the commit, so a stored message stands for data that is really
  // in the database.
  if (refusal != 0) {
    return vwb_error_frame(refusal, wire(MessageType::BackupCatalogChunk), tag);
  }
  return vwb_frame(wire(MessageType::BackupCatalogStored), std::string(tag));
}

// A chunk that starts a new upload.
std::expected<ChunkStep, VwbRegistryError> start_catalog_upload(VwbRequestContext& request,
                                                                VwbSessionRecord& record,
                                                                const CatalogChunkFields& chunk) {
  const std::string tag = upload_tag(chunk.pc_id, chunk.revision);
  // Read in a block of its own, so that this connection is closed before store_catalog_chunk opens
  // another for writing.
  std::optional<CatalogRevision> stored;
  {
    auto connection = open_vwb_connection(VwbBackupDatabase(*request.call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto read = vwb_records::catalog_revision(*connection, *record.owner, chunk.pc_id);
    if (!read) {
      return std::unexpected(VwbRegistryError(std::move(read.error())));
    }
    stored = *read;
  }
  VwbCatalogUpload upload{true, chunk.revision, chunk.chunks, 0, {}, chunk.pc_id};
  // Refuses early, before any chunk is written: with revision 7 stored, 6 and 7 are turned away
  // and 8 goes on. finish_catalog_upload repeats the test at the end.
  if (stored && stored->revision >= chunk.revision) {
    ChunkStep step{vwb_error_frame(11, wire(MessageType::BackupCatalogChunk), tag), std::nullopt};
    // A single chunk has nothing following it. Otherwise the rest is swallowed starting at
    // sequence 1, as chunk 0 has just been answered.
    if (chunk.chunks >= 2) {
      upload.storing = false;
      upload.next = 1;
      step.next = upload;
    }
    return step;
  }
  // The key has to be filled before the first insert, because the chunks are stored, measured and
  // deleted by it. A missing or failing random source ends the upload with nothing written.
  if (!request.call.random || !request.call.random(std::span<std::uint8_t>(upload.upload_key))) {
    return std::unexpected(VwbRegistryError::random_failed());
  }
  return store_catalog_chunk(request, record, upload, chunk);
}

} // namespace

// Does nothing when the session has no upload, so callers need not check first. The entry goes
// before the database is touched and stays gone even if the deletion fails.
void abandon_catalog_upload(VwbRegistryTables& state, const VwbRegistryContext& call,
                            const SessionHandle& session) {
  const auto found = state.catalog_uploads.find(session);
  if (found == state.catalog_uploads.end()) {
    return;
  }
  // A copy, since erasing the entry would leave a reference to it dangling.
  const VwbCatalogUpload upload = found->second;
  state.catalog_uploads.erase(found);
  // An upload that is not storing has no chunks in the database: they were deleted at its refusal
  // or never inserted.
  if (!upload.storing || !call.registry_path) {
    return;
  }
  // The lambda gathers the possible failures into one result. They are logged and not returned, so
  // a failed cleanup does not stop the caller from answering its request.
  auto dropped = [&]() -> std::expected<void, VwbRegistryError> {
    auto write = CatalogWrite::begin(call);
    if (!write) {
      return std::unexpected(std::move(write.error()));
    }
    if (auto deleted = vwb_records::delete_catalog_upload(write->connection(), upload.upload_key);
        !deleted) {
      return std::unexpected(VwbRegistryError(std::move(deleted.error())));
    }
    return write->commit();
  }();
  if (!dropped) {
    log_vwb_sqlite_failure("catalog-upload", wire(MessageType::BackupCatalogChunk),
                           error_text(dropped.error()));
  }
}

VwbHandlerResult handle_catalog_upload(VwbRequestContext& request, std::string_view payload) {
  VwbSessionRecord& record = request.state.table.records.at(request.session);
  if (!record.owner) {
    return vwb_error_reply(wire(MessageType::BackupCatalogChunk), 2);
  }
  auto& uploads = request.state.catalog_uploads;
  const std::optional<CatalogChunkFields> chunk = parse_catalog_chunk(payload);
  // A payload that cannot be read also ends the running upload, as its place in the sequence is
  // unknown.
  if (!chunk) {
    abandon_catalog_upload(request.state, request.call, request.session);
    return vwb_error_reply(wire(MessageType::BackupCatalogChunk), 1);
  }
  VwbRequestOutcome outcome;
  std::expected<ChunkStep, VwbRegistryError> step = ChunkStep{};
  const auto current = uploads.find(request.session);
  if (chunk->sequence > 0) {
    // PC, revision, chunk count and sequence must all match. If chunk 3 is due, a repeated 2 or an
    // early 4 drops the whole upload, and the sender has to begin again at sequence 0.
    const bool continues = current != uploads.end() && current->second.pc_id == chunk->pc_id &&
                           current->second.revision == chunk->revision &&
                           current->second.chunks == chunk->chunks &&
                           current->second.next == chunk->sequence;
    if (!continues) {
      abandon_catalog_upload(request.state, request.call, request.session);
      return vwb_error_reply(wire(MessageType::BackupCatalogChunk), 1,
                             upload_tag(chunk->pc_id, chunk->revision));
    }
    VwbCatalogUpload upload = current->second;
    // Taken out before the work starts, so a step that fails leaves no stale entry. The iterator
    // is invalid from here on, which is why the copy was made first.
    uploads.erase(current);
    // The rest of a refused upload is counted without a reply. The entry returns until the last
    // chunk has passed and is then gone.
    if (!upload.storing) {
      if (chunk->sequence + 1 < upload.chunks) {
        upload.next = chunk->sequence + 1;
        uploads.emplace(request.session, upload);
      }
      return outcome;
    }
    step = store_catalog_chunk(request, record, upload, *chunk);
  } else {
    // A new first chunk replaces an upload still in progress, and that one is answered with an
    // error. One being swallowed has had its refusal already. This must be read before the abandon
    // call below, which erases the entry.
    if (current != uploads.end() && current->second.storing) {
      outcome.replies.push_back(
          vwb_error_frame(1, wire(MessageType::BackupCatalogChunk),
                          upload_tag(current->second.pc_id, current->second.revision)));
    }
    abandon_catalog_upload(request.state, request.call, request.session);
    step = start_catalog_upload(request, record, *chunk);
  }
  if (!step) {
    return std::unexpected(std::move(step.error()));
  }
  if (step->reply) {
    outcome.replies.push_back(std::move(*step->reply));
  }
  // With 3 chunks, storing sequence 2 makes next 3 and the upload is complete. A catalog of one
  // chunk is started and finished within the same request.
  if (step->next && step->next->storing && step->next->next == step->next->chunks) {
    auto finished = finish_catalog_upload(request, record, *step->next);
    if (!finished) {
      return std::unexpected(std::move(finished.error()));
    }
    outcome.replies.push_back(std::move(*finished));
  } else if (step->next) {
    // Both branches above have removed the session's old entry by now. That matters because
    // emplace would leave an existing one unchanged.
    uploads.emplace(request.session, *step->next);
  }
  return outcome;
}

} // namespace kestrum
