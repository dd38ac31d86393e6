/*
 * Serves a signed-in client's uploads into, and reads from, storage that a server itself provides,
 * here or behind a link. An upload chunk is matched to a placement of the session, checked against
 * the progress kept per key, and then written to the storage folder or cut into pieces for the
 * link. A read goes through a ticket and is answered from the kept seed file or passed on over the
 * link. Placements, tickets and progress live in the shared registry state, so both handlers rely
 * on the registry lock being held.
 */
#include "vwb/registry/storage/server_storage_requests.hpp"
#include "encoding/space_words.hpp"
#include "vwb/link/link_record_codec.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/registry/device_relay_send.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/placement_confirmation.hpp"
#include "vwb/registry/storage/server_participant.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"
#include "vwb/requests/unit_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// Placements and tickets of another reach are answered with code 9, just like unknown ones.
constexpr std::uint8_t kStorageParticipantReach = 2;

VwbRequestOutcome refuse_chunk(const VwbRequestContext& request, std::string_view payload, std::uint16_t code) {
  return reject_request(request.message_type, payload, code);
}

// The chunk against the key's progress: in order, one count, within the fragment size,
// and a last chunk that completes it. Accepted chunks move the progress on.
bool accept_chunk(VwbWriteProgress& progress, const VwbServerStorageChunk& chunk) {
  // The first accepted chunk fixes the count; later chunks must repeat it.
  if (chunk.index != progress.next_index || (progress.started && chunk.count != progress.chunk_count)) {
    return false;
  }
  const std::uint64_t length = chunk.bytes.size();
  // The first test keeps the sum in the second from wrapping around.
  if (length > std::numeric_limits<std::uint64_t>::max() - progress.received ||
      progress.received + length > progress.limit) {
    return false;
  }
  progress.started = true;
  progress.chunk_count = chunk.count;
  progress.next_index = chunk.index + 1;
  progress.received += length;
  // With a limit of 10 and three chunks of 4, 4 and 2 bytes, the last one brings received to 10
  // and passes; a last chunk of 1 byte stops at 9 and fails. Progress has already moved by then,
  // so a false result has to end the upload.
  return chunk.index + 1 < chunk.count || progress.received == progress.limit;
}

// Index 0 tells relay_write to start a new file. Chunks before the completing one yield
// VwbRelayMore and an empty outcome, which means no reply.
VwbHandlerResult write_locally(VwbRequestContext& request, std::string_view payload,
                               const VwbServerStorageChunk& chunk, const VwbPendingPlacement& placement) {
  VwbRegistryTables& state = request.state;
  auto step = relay_write(state, request.call.settings, chunk.key, chunk.index == 0, chunk.bytes,
                          placement.fragment_size, placement.merkle_root);
  if (!step) {
    note_storage_failure(state, "write", step.error());
    withdraw_placement(state, chunk.key);
    return refuse_chunk(request, payload, 22);
  }
  const auto* complete = std::get_if<VwbRelayComplete>(&*step);
  if (complete == nullptr) {
    return VwbRequestOutcome{};
  }
  note_storage_success(state);
  // The root passed on is the hash of the bytes as written, not the one the placement expects, so
  // the confirmation step judges the real content. It can fail outright, which goes up to the
  // dispatcher, or return a refusal code for the client.
  auto applied = apply_placed_notice(state, request.call, chunk.key, complete->root, state.participant.console);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (*applied) {
    return refuse_chunk(request, payload, **applied);
  }
  return VwbRequestOutcome{};
}

VwbHandlerResult send_over_link(VwbRequestContext& request, std::string_view payload,
                                const VwbServerStorageChunk& chunk, const VwbPendingPlacement& placement,
                                std::uint64_t received_before) {
  const std::shared_ptr<VwbLinkOutbox>& outbox = request.call.link_outbox;
  const std::uint64_t budget = outbox ? outbox->payload_budget() : 0;
  // A budget that leaves no room for a byte after the header is refused here; it would also make
  // the subtraction below wrap or give a step of 0 that never ends the loop.
  if (budget <= vwb_data_header_len()) {
    withdraw_placement(request.state, chunk.key);
    return refuse_chunk(request, payload, 22);
  }
  const std::uint64_t piece = budget - vwb_data_header_len();
  const std::int32_t link = placement.holder.link;
  // Offsets count from the start of the fragment, not of the chunk. With a piece of 1000, a
  // 2500-byte chunk arriving after 4000 received bytes goes out at 4000, 5000 and 6000, the last
  // piece holding 500 bytes.
  for (std::uint64_t offset = 0; offset < chunk.bytes.size(); offset += piece) {
    send_vwb_data_relay(*outbox, link, chunk.key, received_before + offset, chunk.bytes.substr(offset, piece));
  }
  return VwbRequestOutcome{};
}

// The due time is capped instead of overflowing. With a lifetime of 1800, a ticket issued at 1000
// is still good at 2799 and expired at 2800; once its state is no longer 0 it does not expire
// here.
bool ticket_expired(const VwbProvideTicket& ticket, std::int64_t now) noexcept {
  const std::int64_t due = ticket.issued_at > std::numeric_limits<std::int64_t>::max() - kProvideTicketLifetime
                               ? std::numeric_limits<std::int64_t>::max()
                               : ticket.issued_at + kProvideTicketLifetime;
  return ticket.state == 0 && now >= due;
}

} // namespace

std::optional<VwbServerStorageChunk> parse_server_storage_write(std::string_view payload) {
  const auto fields = split_head_fields(payload, 3);
  if (!fields || fields->rest.empty()) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>(fields->head[0]);
  const auto index = parse_request_count(fields->head[1]);
  const auto count = parse_request_count(fields->head[2]);
  // Since the index counts from 0, index 2 of count 3 is the last valid chunk and index 3 is
  // refused.
  if (!key || !index || !count || *count == 0 || *count <= *index) {
    return std::nullopt;
  }
  return VwbServerStorageChunk{*key, *index, *count, fields->rest};
}

VwbHandlerResult handle_server_storage_write(VwbRequestContext& request, std::string_view payload) {
  VwbRegistryTables& state = request.state;
  // The session must already have a record: at() throws for an unknown one.
  const VwbSessionRecord& record = state.table.records.at(request.session);
  if (!record.owner) {
    return refuse_chunk(request, payload, 2);
  }
  // Finds the placement if this session made it and its holder is a storage participant. The
  // pointer leads into the placements map and must not be used after the entry is withdrawn.
  const auto ours = [&](const BackupKey16& key) -> const VwbPendingPlacement* {
    const auto found = state.placements.find(key);
    if (found == state.placements.end() || found->second.placer != request.session ||
        found->second.reach != kStorageParticipantReach) {
      return nullptr;
    }
    return &found->second;
  };
  const std::optional<VwbServerStorageChunk> chunk = parse_server_storage_write(payload);
  if (!chunk) {
    const std::string_view first = encoding::first_word(payload);
    // Even a malformed payload may start with a readable key. The placement is withdrawn just when
    // it belongs to this session, so a bad request cannot end another session's upload.
    if (const auto key = parse_key_hex<16>(first); key && ours(*key) != nullptr) {
      withdraw_placement(state, *key);
    }
    return refuse_chunk(request, payload, 1);
  }
  const VwbPendingPlacement* placement = ours(chunk->key);
  if (placement == nullptr) {
    return refuse_chunk(request, payload, 9);
  }
  if (placement->state == 0) {
    withdraw_placement(state, chunk->key);
    return refuse_chunk(request, payload, 1);
  }
  auto [progress, made] = state.participant.write_progress.try_emplace(chunk->key);
  // The limit is set once, when the key's first chunk creates the entry; later chunks continue
  // with the stored progress.
  if (made) {
    progress->second.limit = placement->fragment_size;
  }
  // Taken before accept_chunk moves the progress on, because this is the chunk's offset within the
  // fragment.
  const std::uint64_t received_before = progress->second.received;
  if (!accept_chunk(progress->second, *chunk)) {
    withdraw_placement(state, chunk->key);
    abort_relay_write(state, chunk->key);
    return refuse_chunk(request, payload, 1);
  }
  // The placement may go while the chunk is handled; work on a copy.
  const VwbPendingPlacement held = *placement;
  if (held.holder.kind == VwbHolderKind::Session) {
    return write_locally(request, payload, *chunk, held);
  }
  return send_over_link(request, payload, *chunk, held, received_before);
}

} // namespace kestrum

namespace kestrum {

VwbHandlerResult handle_server_storage_read(VwbRequestContext& request, std::string_view payload) {
  VwbRegistryTables& state = request.state;
  const VwbSessionRecord& record = state.table.records.at(request.session);
  if (!record.owner) {
    return refuse_chunk(request, payload, 2);
  }
  // The same three fields as a required-count request: a key and two counts.
  const std::optional<RequiredCountFields> fields = parse_required_count_fields(payload);
  if (!fields) {
    return refuse_chunk(request, payload, 1);
  }
  // Refers to the parsed fields, not to the map entry, so it stays valid after the ticket is
  // erased below.
  const BackupKey16& id = fields->unit_key;
  const std::uint64_t start = fields->required;
  const std::uint64_t end = fields->total;
  const auto found = state.tickets.find(id);
  if (found == state.tickets.end() || found->second.requester != request.session ||
      found->second.reach != kStorageParticipantReach) {
    return refuse_chunk(request, payload, 9);
  }
  VwbProvideTicket& ticket = found->second;
  if (ticket_expired(ticket, request.call.now)) {
    // The notice copies the link out of the ticket, so it has to be queued before the erase.
    if (ticket.behind_link) {
      state.ticket_notices.push_back(VwbLinkNotice{id, ticket.link});
    }
    state.tickets.erase(found);
    return refuse_chunk(request, payload, 9);
  }
  if (start >= end || end > ticket.offered_size) {
    return refuse_chunk(request, payload, 1);
  }
  // Set after the range check, so a refused range leaves the ticket unread and still able to
  // expire.
  ticket.state = 1;
  if (ticket.behind_link) {
    const std::shared_ptr<VwbLinkOutbox>& outbox = request.call.link_outbox;
    if (!outbox) {
      return refuse_chunk(request, payload, 22);
    }
    const vwb_link::RelayGet get{id, ticket.content, start, end};
    outbox->send_one(link_route(ticket.link), vwb_frame(wire(MessageType::BackupLinkRelayRequest),
                                                        encode_vwb_link_8046(get)));
    // The data comes back later as separate link messages, so there is nothing to reply yet.
    return VwbRequestOutcome{};
  }
  auto payloads = relay_read(request.call.settings, ticket.content, start, end, id, record.payload_budget);
  if (!payloads) {
    note_storage_failure(state, "read", payloads.error());
    // A failed read may mean that the seed file is gone or changed, so the fragment rows are
    // compared with the folder again.
    reconcile_server_participant(state, request.call);
    return refuse_chunk(request, payload, 22);
  }
  note_storage_success(state);
  VwbRequestOutcome outcome;
  outcome.replies.reserve(payloads->size());
  for (std::string& data : *payloads) {
    outcome.replies.push_back(vwb_frame(wire(MessageType::BackupStorageData), std::move(data)));
  }
  return outcome;
}

} // namespace kestrum
