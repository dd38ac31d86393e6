#pragma once

// The registry call the request and pass tests run with: the backup on, the registry file
// of a test folder, a fixed seven-day online-rate window and no links.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum::testing {

inline void set_registry_call(VwbRegistryContext& call, const std::filesystem::path& folder,
                              std::int64_t now, const VwbRegistrySources* sources = nullptr) {
  call.settings.enabled = true;
  call.registry_path = folder / "vwb-backup.sqlite";
  call.now = now;
  call.online_rate_days = [] { return 7U; };
  call.sources = sources;
  call.link_outbox = std::make_shared<NoLinkOutbox>();
}

// Binds `session` to owner `owner`'s device `device` in `table`, as a session that serves
// the device is bound; the caller sets the rest of its record.
inline VwbSessionRecord& bind_serving_session(VwbSessionTable& table, const SessionHandle& session,
                                              std::int64_t owner, const BackupKey16& device) {
  VwbSessionRecord& record = table.records[session];
  record.owner = owner;
  record.device = device;
  table.device_index[{owner, device}] = session;
  return record;
}

// The same for the user `user` (its name and key), whose frames carry up to `budget`
// payload bytes.
inline VwbSessionRecord& bind_user_serving_session(VwbSessionTable& table, const SessionHandle& session,
                                                   std::int64_t owner, const BackupKey16& device,
                                                   const std::string& user, std::uint64_t budget) {
  VwbSessionRecord& record = bind_serving_session(table, session, owner, device);
  record.username = user;
  record.user_key = user;
  record.payload_budget = budget;
  return record;
}

// Random draws whose every byte is `byte`.
inline VwbRandomFill random_bytes_of(std::uint8_t byte) {
  return [byte](std::span<std::uint8_t> bytes) {
    std::ranges::fill(bytes, byte);
    return true;
  };
}

// Random draws whose every byte is `counter` counted up by one before each draw.
inline VwbRandomFill random_bytes_counting(std::uint8_t& counter) {
  return [&counter](std::span<std::uint8_t> bytes) {
    std::ranges::fill(bytes, ++counter);
    return true;
  };
}

} // namespace kestrum::testing
