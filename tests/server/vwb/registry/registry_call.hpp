#pragma once

// The registry call the request and pass tests run with: the backup on, the registry file
// of a test folder, a fixed seven-day online-rate window and no links.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "vwb/context/vwb_registry_context.hpp"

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

// Random draws whose every byte is `byte`.
inline VwbRandomFill random_bytes_of(std::uint8_t byte) {
  return [byte](std::span<std::uint8_t> bytes) {
    std::ranges::fill(bytes, byte);
    return true;
  };
}

} // namespace kestrum::testing
