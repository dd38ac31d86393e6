#include "vwb/registry/restores/restore_provide.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/message_type.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_queries.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/share_holders.hpp"
#include "vwb/registry/device_relay_send.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/status_reports.hpp"
#include "vwb/requests/error_replies.hpp"
#include "vwb/requests/request_fields.hpp"
#include "vwb/requests/share_restore_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

constexpr std::uint64_t kMaxTallyBytes = std::numeric_limits<std::int64_t>::max();
constexpr int kTicketDraws = 4; // a repeated 128-bit id is not expected even once

// How a peer is reached, as the backup messages carry it.
struct PeerAddress {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::optional<BackupKey32> key;
};

PeerAddress peer_address(const UserAddress& address) {
  PeerAddress peer{address.ipv4, address.data_port, std::nullopt};
  if (address.shared_state == 1) {
    BackupKey32 key{};
    std::ranges::copy(address.shared_first, key.begin());
    std::ranges::copy(address.shared_second, key.begin() + 16);
    peer.key = key;
  }
  return peer;
}

std::string key_or_dash(const std::optional<BackupKey32>& key) {
  return key ? hex_encode(key_bytes(*key)) : std::string("-");
}

// A provider found for one candidate: its session here, or the link of the linked server
// it is logged in at, and how the requester reaches it.
struct Provider {
  SessionHandle session;
  PeerAddress address; // zero for reach 2
  std::uint8_t reach = 0;
  std::optional<std::int32_t> link;
};

PeerAddress announced_address(std::uint32_t ipv4, std::uint16_t port,
                              const std::optional<BackupKey32>& value) {
  return PeerAddress{ipv4, port, value};
}

// The reach of a provider with an address, or none when neither side can connect.
std::optional<std::uint8_t> reach_between(const PeerAddress& provider, const PeerAddress& requester) {
  if (provider.port != 0) {
    return 0;
  }
  if (requester.port == 0) {
    return std::nullopt;
  }
  return 1;
}

std::optional<PeerAddress> address_of(const VwbRegistryContext& call, const VwbSessionRecord& record,
                                      const SessionHandle& session) {
  if (call.sources == nullptr) {
    return std::nullopt;
  }
  const std::optional<UserAddress> address = call.sources->address(record.username, session);
  if (!address) {
    return std::nullopt;
  }
  return peer_address(*address);
}

// The newest session of the owner's PC that shares the content now and has an address.
std::optional<Provider> find_sharing_session(const VwbSessionTable& table, const VwbRegistryContext& call,
                                             std::int64_t owner_id, const BackupKey16& pc_id,
                                             const BackupKey32& content) {
  std::vector<std::pair<const SessionHandle*, const VwbSessionRecord*>> sessions;
  for (const auto& [handle, record] : table.records) {
    if (record.owner == owner_id && record.device == pc_id) {
      sessions.emplace_back(&handle, &record);
    }
  }
  std::ranges::sort(sessions, [](const auto& a, const auto& b) {
    return a.second->generation > b.second->generation;
  });
  for (const auto& [handle, record] : sessions) {
    if (call.sources == nullptr) {
      break;
    }
    auto shared = call.sources->share_roots(std::span(handle, 1), {});
    if (!shared) {
      log_vwb_directory_failure("holder-restore", shared.error());
      continue;
    }
    const bool shares = std::ranges::any_of(
        shared->roots, [&](const ShareRootSize& root) { return root.root == content; });
    if (!shares) {
      continue;
    }
    if (auto address = address_of(call, *record, *handle)) {
      return Provider{*handle, *address, 0, std::nullopt};
    }
  }
  return std::nullopt;
}

// The session serving the fragment's device, with an address when it has an outbox.
std::optional<Provider> find_fragment_session(const VwbSessionTable& table,
                                              const VwbRegistryContext& call,
                                              std::int64_t owner_id, const BackupKey16& pc_id) {
  const auto served = table.device_index.find({owner_id, pc_id});
  if (served == table.device_index.end()) {
    return std::nullopt;
  }
  const auto record = table.records.find(served->second);
  if (record == table.records.end()) {
    return std::nullopt;
  }
  if (!record->second.outlet) {
    return Provider{served->second, PeerAddress{}, 2, std::nullopt};
  }
  auto address = address_of(call, record->second, served->second);
  if (!address) {
    return std::nullopt;
  }
  return Provider{served->second, *address, 0, std::nullopt};
}

// The holder's device as a linked server announced it, when it shares the content there.
std::optional<Provider> find_linked_holder(const VwbLinkTables& links,
                                           const std::optional<VwbOwnerIdentity>& owner,
                                           const BackupKey16& pc_id, const BackupKey32& content) {
  if (!owner) {
    return std::nullopt;
  }
  const auto device = links.devices.find({owner->username_key, owner->owner_key, pc_id});
  if (device == links.devices.end() || !device->second.roots.contains(content)) {
    return std::nullopt;
  }
  return Provider{{},
                  announced_address(device->second.ipv4, device->second.port, device->second.value),
                  0, device->second.link};
}

// Whether a session here serves the device (its provider, if any, is that session).
bool serves_here(const VwbSessionTable& table, std::int64_t owner_id, const BackupKey16& pc_id) {
  const auto served = table.device_index.find({owner_id, pc_id});
  return served != table.device_index.end() && table.records.contains(served->second);
}

// The fragment's device among the serving linked devices. A linked server's own storage
// has no address (reach 2) and is left out while its link answers yes.
std::optional<Provider> find_linked_fragment_holder(const VwbRegistryContext& call,
                                                    std::span<const VwbLinkedParticipant> participants,
                                                    std::int64_t owner_id, const BackupKey16& pc_id) {
  const auto participant = std::ranges::find_if(participants, [&](const VwbLinkedParticipant& entry) {
    return entry.owner_id == owner_id && entry.pc_id == pc_id;
  });
  if (participant == participants.end()) {
    return std::nullopt;
  }
  if (participant->console) {
    if (linked_console_skipped(call, participant->link)) {
      return std::nullopt;
    }
    return Provider{{}, PeerAddress{}, 2, participant->link};
  }
  return Provider{{}, announced_address(participant->ipv4, participant->port, participant->value), 0,
                  participant->link};
}

std::string ticket_entry(const BackupKey16& ticket, const VwbProvideTicket& issued,
                         std::optional<std::uint8_t> index, const PeerAddress& provider) {
  std::string entry = " " + hex_encode(key_bytes(ticket));
  entry += issued.kind == VwbProvideTicket::Kind::Holder ? " holder " : " fragment ";
  entry += index ? std::to_string(*index) : std::string("-");
  entry += " " + hex_encode(key_bytes(issued.content)) + " " + std::to_string(provider.ipv4) + " " +
           std::to_string(provider.port) + " " + std::to_string(issued.reach) + " " +
           key_or_dash(provider.key);
  return entry;
}

std::string provide_notice(const BackupKey16& ticket, const VwbProvideTicket& issued,
                           const PeerAddress& requester) {
  return hex_encode(key_bytes(ticket)) + " " + std::to_string(kProvideTicketLifetime) + " " +
         hex_encode(key_bytes(issued.content)) + " " + std::to_string(issued.reach) + " " +
         std::to_string(requester.ipv4) + " " + std::to_string(requester.port) + " " +
         key_or_dash(requester.key);
}

std::string reply_header(const vwb_records::ObjectRow& object, std::size_t entries) {
  return hex_encode(key_bytes(object.object_key)) + " " + std::to_string(object.required_count) +
         " " + std::to_string(kProvideTicketLifetime) + " " + std::to_string(entries);
}

std::optional<BackupKey16> draw_ticket_id(const VwbRegistryContext& call,
                                          const std::map<BackupKey16, VwbProvideTicket>& live,
                                          const std::map<BackupKey16, VwbProvideTicket>& issued) {
  if (!call.random) {
    return std::nullopt;
  }
  for (int attempt = 0; attempt < kTicketDraws; ++attempt) {
    BackupKey16 id{};
    if (!call.random(std::span(id))) {
      return std::nullopt;
    }
    if (!live.contains(id) && !issued.contains(id)) {
      return id;
    }
  }
  return std::nullopt;
}

std::expected<void, VwbRegistryError> add_restore_tally(const VwbRegistryContext& call,
                                                        std::int64_t owner_id, std::uint64_t bytes) {
  return write_and_publish(call, [&](RecordTransaction& transaction) {
    return vwb_records::add_tally(transaction, owner_id, TallyKind::Restore,
                                  static_cast<std::int64_t>(std::min(bytes, kMaxTallyBytes)));
  });
}

void log_notice_refused() {
  log_vwb_outlet_full("provide", wire(MessageType::BackupProvideNotice));
}

struct PendingNotice {
  BackupKey16 ticket{};
  std::string payload;
};

// Each provider's 9362: on its session's outbox, or as a relay to its linked server. A
// refused notice is logged; its ticket stays.
void deliver_notices(const VwbRegistryTables& state, const VwbRegistryContext& call,
                     const std::map<BackupKey16, VwbProvideTicket>& issued,
                     std::vector<PendingNotice> notices) {
  std::vector<vwb_records::OwnerIdentityEntry> linked;
  for (PendingNotice& notice : notices) {
    const VwbProvideTicket& ticket = issued.at(notice.ticket);
    if (ticket.behind_link) {
      linked.push_back({ticket.provider_owner_id, notice.ticket});
      continue;
    }
    const auto provider = state.table.records.find(ticket.provider);
    const protocol::Frame frame{wire(MessageType::BackupProvideNotice),
                                protocol::SharedBytes::freeze(std::move(notice.payload))};
    if (provider == state.table.records.end() || !send_frame_to_entry(frame, provider->second)) {
      log_notice_refused();
    }
  }
  if (linked.empty()) {
    return;
  }
  const auto refuse_linked = [&] {
    for (std::size_t i = 0; i < linked.size(); ++i) {
      log_notice_refused();
    }
  };
  if (!call.link_outbox) {
    refuse_linked();
    return;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
  if (!connection) {
    refuse_linked();
    return;
  }
  auto identities = vwb_records::collect_owner_identities(*connection, linked);
  if (!identities) {
    refuse_linked();
    return;
  }
  std::size_t next = 0;
  for (const vwb_records::KeyedOwnerIdentity& owner : *identities) {
    const VwbProvideTicket& ticket = issued.at(owner.key);
    while (next < notices.size() && notices[next].ticket != owner.key) {
      ++next;
    }
    if (next == notices.size()) {
      break;
    }
    const auto role = ticket.kind == VwbProvideTicket::Kind::Holder ? vwb_link::RelayRole::Holder
                                                                    : vwb_link::RelayRole::Fragment;
    send_vwb_pc_relay(*call.link_outbox, ticket.link, owner.key,
                      wire(MessageType::BackupProvideNotice), role, owner.identity,
                      ticket.provider_pc, std::move(notices[next].payload));
  }
}

} // namespace

VwbHandlerResult handle_provide(VwbRequestContext& request, std::string_view payload) {
  VwbRegistryTables& state = request.state;
  const VwbRegistryContext& call = request.call;
  const VwbSessionRecord& record = state.table.records.at(request.session);
  if (!record.owner) {
    return reject_request(request.message_type, payload, 2);
  }
  const std::optional<ProvideFields> fields = parse_provide(payload);
  if (!fields) {
    return reject_request(request.message_type, payload, 1);
  }
  const std::int64_t owner = *record.owner;
  vwb_records::ObjectRow object;
  std::vector<vwb_records::PresentFragment> fragments;
  std::vector<std::pair<std::int64_t, BackupKey16>> holders;
  std::vector<std::optional<VwbOwnerIdentity>> holder_identities; // one per holder
  std::vector<VwbLinkedParticipant> participants;
  {
    auto connection = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    auto found = vwb_records::find_object(*connection, owner, fields->object_key);
    if (!found) {
      return std::unexpected(VwbRegistryError(std::move(found.error())));
    }
    if (!*found) {
      return vwb_error_reply(request.message_type, 5, hex_encode(key_bytes(fields->object_key)));
    }
    object = **found;
    auto present = vwb_records::present_fragments(*connection, object.id);
    if (!present) {
      return std::unexpected(VwbRegistryError(std::move(present.error())));
    }
    fragments = std::move(*present);
    if (object.share_hash) {
      auto others = vwb_records::other_share_holders(*connection, *object.share_hash, owner);
      if (!others) {
        return std::unexpected(VwbRegistryError(std::move(others.error())));
      }
      holders = std::move(*others);
      for (const auto& [holder_owner, holder_pc] : holders) {
        auto identity = vwb_records::owner_identity(*connection, holder_owner);
        if (!identity) {
          return std::unexpected(VwbRegistryError(std::move(identity.error())));
        }
        holder_identities.push_back(std::move(*identity));
      }
    }
    auto linked = collect_linked_participants(state.links, *connection);
    if (!linked) {
      return std::unexpected(std::move(linked.error()));
    }
    participants = std::move(*linked);
  }
  const auto of_object = [&](const VwbProvideTicket& ticket) {
    return ticket.owner_id == owner && ticket.object_key == fields->object_key;
  };
  const bool restore_pending =
      std::ranges::any_of(state.tickets, [&](const auto& entry) { return of_object(entry.second); });
  for (auto it = state.tickets.begin(); it != state.tickets.end();) {
    if (it->second.requester == request.session && of_object(it->second)) {
      if (it->second.behind_link) {
        state.ticket_notices.push_back(VwbLinkNotice{it->first, it->second.link});
      }
      it = state.tickets.erase(it);
    } else {
      ++it;
    }
  }
  const PeerAddress requester = address_of(call, record, request.session).value_or(PeerAddress{});

  std::map<BackupKey16, VwbProvideTicket> issued;
  std::vector<PendingNotice> notices;
  std::string entries;
  // Issues one ticket when the reply still takes its entry; false once it is full or the
  // limit is reached.
  const auto offer = [&](VwbProvideTicket ticket, std::optional<std::uint8_t> index,
                         const Provider& provider) -> std::expected<bool, VwbRegistryError> {
    if (issued.size() >= fields->limit) {
      return false;
    }
    const std::optional<BackupKey16> id = draw_ticket_id(call, state.tickets, issued);
    if (!id) {
      return std::unexpected(VwbRegistryError::random_failed());
    }
    ticket.provider = provider.session;
    ticket.behind_link = provider.link.has_value();
    ticket.link = provider.link.value_or(0);
    ticket.requester = request.session;
    ticket.owner_id = owner;
    ticket.object_key = object.object_key;
    ticket.object_size = object.size_bytes;
    ticket.issued_at = call.now;
    ticket.reach = provider.reach;
    std::string entry = ticket_entry(*id, ticket, index, provider.address);
    if (reply_header(object, issued.size() + 1).size() + entries.size() + entry.size() >
        record.payload_budget) {
      return false;
    }
    entries += entry;
    notices.push_back({*id, provide_notice(*id, ticket, requester)});
    issued.emplace(*id, std::move(ticket));
    return true;
  };
  // Settles one candidate: skipped (true), issued (true), or the reply is full (false).
  const auto try_candidate = [&](VwbProvideTicket ticket, std::optional<std::uint8_t> index,
                                 std::optional<Provider> provider) -> std::expected<bool, VwbRegistryError> {
    if (!provider) {
      return true;
    }
    if (provider->reach != 2) {
      const std::optional<std::uint8_t> reach = reach_between(provider->address, requester);
      if (!reach) {
        return true;
      }
      provider->reach = *reach;
    }
    return offer(std::move(ticket), index, *provider);
  };

  bool open = true;
  for (std::size_t i = 0; i < holders.size() && open; ++i) {
    const auto& [holder_owner, holder_pc] = holders[i];
    VwbProvideTicket ticket;
    ticket.kind = VwbProvideTicket::Kind::Holder;
    ticket.provider_owner_id = holder_owner;
    ticket.provider_pc = holder_pc;
    ticket.offered_size = object.size_bytes;
    ticket.content = *object.share_hash;
    std::optional<Provider> provider =
        find_sharing_session(state.table, call, holder_owner, holder_pc, *object.share_hash);
    if (!provider) {
      provider = find_linked_holder(state.links, holder_identities[i], holder_pc, *object.share_hash);
    }
    auto settled = try_candidate(std::move(ticket), std::nullopt, std::move(provider));
    if (!settled) {
      return std::unexpected(std::move(settled.error()));
    }
    open = *settled;
  }
  for (const vwb_records::PresentFragment& fragment : fragments) {
    if (!open) {
      break;
    }
    VwbProvideTicket ticket;
    ticket.kind = VwbProvideTicket::Kind::Fragment;
    ticket.fragment_id = fragment.id;
    ticket.provider_owner_id = fragment.holder_owner_id;
    ticket.provider_pc = fragment.holder_pc_id;
    ticket.offered_size = fragment.size_bytes;
    ticket.content = fragment.merkle_root;
    std::optional<Provider> provider =
        find_fragment_session(state.table, call, fragment.holder_owner_id, fragment.holder_pc_id);
    if (!provider && !serves_here(state.table, fragment.holder_owner_id, fragment.holder_pc_id)) {
      provider = find_linked_fragment_holder(call, participants, fragment.holder_owner_id,
                                             fragment.holder_pc_id);
    }
    auto settled = try_candidate(std::move(ticket), fragment.fragment_index, std::move(provider));
    if (!settled) {
      return std::unexpected(std::move(settled.error()));
    }
    open = *settled;
  }

  if (!restore_pending && !issued.empty()) {
    if (auto tallied = add_restore_tally(call, owner, object.size_bytes); !tallied) {
      return std::unexpected(std::move(tallied.error()));
    }
  }
  state.tickets.insert(issued.begin(), issued.end());
  deliver_notices(state, call, issued, std::move(notices));
  VwbRequestOutcome outcome;
  outcome.replies.push_back(vwb_frame(wire(MessageType::BackupProvideReply),
                                      reply_header(object, issued.size()) + entries));
  return outcome;
}

} // namespace kestrum
