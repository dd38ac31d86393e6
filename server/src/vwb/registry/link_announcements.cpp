#include "vwb/registry/link_announcements.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/directory_failure.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

struct CurrentDevice {
  SessionHandle session;
  const VwbSessionRecord* record = nullptr;
  bool flag = false;
};

using DeviceKey = std::pair<std::int64_t, BackupKey16>;

// send_batch's routing to every linked server (link_notices.hpp, which calls this file).
constexpr std::uint64_t kToAllLinks = 0;

std::map<DeviceKey, CurrentDevice> current_devices(const VwbSessionTable& table) {
  std::map<DeviceKey, CurrentDevice> devices;
  for (const auto& [session, record] : table.records) {
    if (!record.owner || !record.device) {
      continue;
    }
    const DeviceKey key{*record.owner, *record.device};
    auto [found, inserted] = devices.try_emplace(key, CurrentDevice{session, &record, false});
    if (!inserted && record.generation > found->second.record->generation) {
      found->second = CurrentDevice{session, &record, false};
    }
  }
  for (auto& [key, device] : devices) {
    const auto indexed = table.device_index.find(key);
    if (indexed == table.device_index.end()) {
      continue;
    }
    const auto record = table.records.find(indexed->second);
    if (record != table.records.end()) {
      device = CurrentDevice{indexed->second, &record->second, true};
    }
  }
  return devices;
}

void append_8045(std::vector<protocol::Frame>& frames, const vwb_link::PcAnnouncement& message,
                 std::uint64_t budget) {
  for (std::string& body : encode_vwb_link_8045(message, budget)) {
    frames.push_back(vwb_frame(wire(MessageType::BackupLinkAnnouncement), std::move(body)));
  }
}

void log_vwb_link_announce_failure(std::string_view error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", "link-announce")
      .field("message_type", wire(MessageType::BackupLinkAnnouncement))
      .field("error_id", "sqlite")
      .field("error", error)
      .emit();
}

} // namespace

std::vector<protocol::Frame> vwb_link_announcements(VwbRegistryTables& state,
                                                    const VwbRegistryContext& call, bool full) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  if ((!full && (outbox == nullptr || !outbox->has_links())) || !call.registry_path) {
    return {};
  }
  const std::uint64_t budget = outbox == nullptr ? 0 : outbox->payload_budget();
  std::vector<protocol::Frame> frames;
  std::optional<VwbConnection> connection;
  VwbLinkTables& links = state.links;
  const std::map<DeviceKey, CurrentDevice> devices = current_devices(state.table);
  for (const auto& [key, device] : devices) {
    const auto known = links.announced.find(key);
    const bool is_new = known == links.announced.end();
    if (!full && !is_new && known->second.session == device.session &&
        known->second.flag == device.flag && !known->second.attention) {
      continue;
    }
    vwb_link::PcIn in;
    in.pc_id = key.second;
    in.flag = device.flag;
    if (call.sources != nullptr) {
      if (auto address = call.sources->address(device.record->username, device.session)) {
        in.first = address->ipv4;
        in.second = address->data_port;
        if (address->shared_state == 1) {
          BackupKey32 value{};
          std::ranges::copy(address->shared_first, value.begin());
          std::ranges::copy(address->shared_second, value.begin() + 16);
          in.hash = value;
        }
      }
    }
    if (!connection) {
      auto opened = open_vwb_connection(VwbBackupDatabase(*call.registry_path));
      if (!opened) {
        log_vwb_link_announce_failure(error_text(opened.error()));
        return frames;
      }
      connection.emplace(std::move(*opened));
    }
    auto identity = vwb_records::owner_identity(*connection, key.first);
    if (!identity) {
      log_vwb_link_announce_failure(error_text(VwbRegistryError(std::move(identity.error()))));
      return frames;
    }
    if (!*identity) {
      continue; // the owner row is gone; the pass that removed it cleans up
    }
    in.identity = std::move(**identity);
    append_8045(frames, in, budget);
    links.announced[key] =
        VwbAnnouncedDevice{in.identity, device.session, device.flag, false};
    if ((is_new || full) && call.sources != nullptr) {
      const SessionHandle owners[] = {device.session};
      auto roots = call.sources->share_roots(owners, {});
      if (!roots) {
        log_vwb_directory_failure("link-roots", roots.error());
      } else if (!roots->roots.empty()) {
        vwb_link::Roots message{in.identity, key.second, {}};
        for (const ShareRootSize& root : roots->roots) {
          message.roots.push_back(root.root);
        }
        append_8045(frames, message, budget);
      }
    }
  }
  for (auto entry = links.announced.begin(); entry != links.announced.end();) {
    if (devices.contains(entry->first)) {
      ++entry;
      continue;
    }
    append_8045(frames,
                vwb_link::PcOut{entry->second.identity, entry->first.second},
                budget);
    entry = links.announced.erase(entry);
  }
  if (!full) {
    if (!frames.empty()) {
      outbox->send_batch(kToAllLinks, 0, std::move(frames));
    }
    return {};
  }
  return frames;
}

void vwb_announce_device_roots(const VwbRegistryTables& state, const VwbRegistryContext& call,
                               std::int64_t owner_id, const BackupKey16& pc_id,
                               std::span<const BackupKey32> roots) {
  VwbLinkOutbox* outbox = call.link_outbox.get();
  if (roots.empty() || outbox == nullptr || !outbox->has_links()) {
    return;
  }
  const auto announced = state.links.announced.find({owner_id, pc_id});
  if (announced == state.links.announced.end()) {
    return;
  }
  std::vector<protocol::Frame> frames;
  append_8045(frames,
              vwb_link::Roots{announced->second.identity, pc_id, {roots.begin(), roots.end()}},
              outbox->payload_budget());
  if (!frames.empty()) {
    outbox->send_batch(kToAllLinks, 0, std::move(frames));
  }
}

std::vector<VwbLinkAnnouncement> vwb_announce_to_link(VwbRegistryTables& state,
                                                      const VwbRegistryContext& call) {
  if (!call.registry_path || !call.settings.enabled) {
    return {};
  }
  std::vector<VwbLinkAnnouncement> items;
  for (protocol::Frame& frame : vwb_link_announcements(state, call, true)) {
    items.push_back(VwbLinkAnnouncement{VwbLinkAnnouncement::From::ThisServer, 0, std::move(frame)});
  }
  const std::uint64_t budget = call.link_outbox ? call.link_outbox->payload_budget() : 0;
  std::vector<protocol::Frame> frames;
  for (const auto& [key, device] : state.links.devices) {
    const VwbOwnerIdentity identity{std::get<0>(key), std::get<1>(key)};
    append_8045(frames,
                vwb_link::PcIn{identity, std::get<2>(key), device.flag, device.ipv4, device.port,
                               device.value},
                budget);
    if (!device.roots.empty()) {
      append_8045(frames,
                  vwb_link::Roots{identity, std::get<2>(key),
                                  {device.roots.begin(), device.roots.end()}},
                  budget);
    }
    for (protocol::Frame& frame : std::exchange(frames, {})) {
      items.push_back(
          VwbLinkAnnouncement{VwbLinkAnnouncement::From::Announcer, device.link, std::move(frame)});
    }
  }
  return items;
}

} // namespace kestrum
