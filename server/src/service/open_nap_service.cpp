#include "service/open_nap_service.hpp"

#include <limits>
#include <string>
#include <utility>

#include <unistd.h>

#include "core/diagnostic_line.hpp"
#include "links/store/link_settings_store.hpp"
#include "guild/guild_service.hpp"
#include "runtime/session_runtime.hpp"
#include "service/service_link_wiring.hpp"

namespace kestrum {

std::string error_text(const OpenNapStartError& error) {
  using K = OpenNapStartError::Kind;
  switch (error.kind) {
  case K::HostNameUnavailable:
    return "OS hostname is unavailable";
  case K::FrameCapacityOverflow:
    return "OpenNap frame capacity overflow";
  case K::PersistentSettings:
    return "OpenNap persistent settings failed: " + error.detail;
  case K::InvalidRuntimeConfiguration:
    return "OpenNap runtime configuration is invalid";
  case K::Observability:
    return "OpenNap observability startup failed: " + error.detail;
  }
  return "OpenNap runtime configuration is invalid";
}

std::string error_debug(const OpenNapStartError& error) {
  using K = OpenNapStartError::Kind;
  switch (error.kind) {
  case K::HostNameUnavailable:
    return "HostNameUnavailable";
  case K::FrameCapacityOverflow:
    return "FrameCapacityOverflow";
  case K::PersistentSettings:
    return "PersistentSettings";
  case K::InvalidRuntimeConfiguration:
    return "InvalidRuntimeConfiguration";
  case K::Observability:
    return "Observability";
  }
  return "InvalidRuntimeConfiguration";
}

LinkRuntimeSettings load_link_settings_at_start(Connection& connection) {
  auto stored = read_link_runtime_settings(connection);
  if (stored && *stored) {
    return std::move(**stored);
  }
  DiagnosticLine("KESTRUM_SERVER_LINKS_DEGRADED")
      .field("error_id", "link-runtime-settings-unavailable")
      .emit();
  return default_link_runtime_settings();
}

std::uint64_t event_concurrency_for(std::size_t parallelism) noexcept {
  const std::size_t half = parallelism / 2;
  return half < 1 ? 1 : (half > 4 ? 4 : half);
}

std::uint64_t session_outbox_limit_for(std::uint64_t memory_bytes, std::uint64_t session_limit,
                                       std::uint64_t frame_capacity) noexcept {
  if (memory_bytes == 0) {
    return frame_capacity;
  }
  const std::uint64_t share = (memory_bytes / 4) / (session_limit == 0 ? 1 : session_limit);
  return share < frame_capacity ? frame_capacity : share;
}

std::uint64_t physical_memory_bytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return 0;
  }
  const auto count = static_cast<std::uint64_t>(pages);
  const auto size = static_cast<std::uint64_t>(page_size);
  return count > std::numeric_limits<std::uint64_t>::max() / size
             ? std::numeric_limits<std::uint64_t>::max()
             : count * size;
}

std::shared_ptr<GuildService> OpenNapService::guild_service() const {
  return links_ ? links_->guild_cell->upgrade() : nullptr;
}

} // namespace kestrum
