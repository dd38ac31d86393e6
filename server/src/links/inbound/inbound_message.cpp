#include "links/inbound/inbound_message.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

void log_link_sync_discarded(std::uint16_t type, std::string_view action) {
  DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DISCARDED")
      .field("code", type)
      .field("action", action)
      .emit();
}

} // namespace kestrum
