#pragma once

// The message under dispatch in a link's receive loop, the link it came on, and how its
// handler ends it; shared by the handlers of every message type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "links/admission/link_admission_desk.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

// How a handler ends a message: passed on (what the registry left to send goes out),
// dropped, or the link ended.
enum class InboundVerdict : std::uint8_t { Forward, Drop, EndLink };

// The link a message arrived on, as the handlers need it.
struct InboundLinkContext {
  std::shared_ptr<LinkAdmissionDesk> desk;
  std::string server_name;
  std::uint64_t generation = 0;
  std::int32_t peer_server_id = 0;
  LinkDialect dialect = LinkDialect::Kestrum;
  std::size_t max_payload = protocol::kWireMaxPayload; // the link's frame limit

  // Kestrum links' records carry the extension fields (publications their ninth field).
  [[nodiscard]] bool extension() const noexcept { return dialect == LinkDialect::Kestrum; }
};

// One message under dispatch: its frame (text already UTF-8), whether it came inside an
// envelope, and the handle it comes from (the envelope's, else the peer's).
struct InboundLinkMessage {
  LinkFrame frame;
  bool via_broadcast = false;
  std::int32_t origin = 0;
};

// "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=<type> action=<action>": a message of the
// sync family, or naming a server, that is refused without a FRAME_DISCARDED id.
void log_link_sync_discarded(std::uint16_t type, std::string_view action);

} // namespace kestrum
