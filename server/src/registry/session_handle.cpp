/*
 * Converts a SessionId to and from its UUID text through the core UUID routines, so text that the
 * lower-case parser refuses gives none here.
 */
#include "registry/session_handle.hpp"

#include "core/uuid.hpp"

namespace kestrum {

void append_session_id_text(std::string& out, const SessionId& id) {
  append_uuid_hyphenated(out, id.bytes);
}

std::string session_id_text(const SessionId& id) {
  std::string text;
  append_session_id_text(text, id);
  return text;
}

std::optional<SessionId> parse_session_id_text(std::string_view text) noexcept {
  const std::optional<Uuid> uuid = parse_lower_uuid_hyphenated(text);
  if (!uuid) {
    return std::nullopt;
  }
  return SessionId{uuid->bytes};
}

} // namespace kestrum
