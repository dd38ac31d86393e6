/*
 * Builds the listener's record after checking its interval, and gives the one possible refusal a
 * readable text and a short name.
 */
#include "intake/open_nap_listener_record.hpp"

#include <utility>

namespace kestrum {

std::string_view error_text(ListenerRecordError error) noexcept {
  switch (error) {
  case ListenerRecordError::ZeroInterval:
    return "listener interval is zero";
  }
  // Reached only by a value outside the enum, so the function still returns a text.
  return "listener interval is zero";
}

std::string_view error_debug(ListenerRecordError error) noexcept {
  switch (error) {
  case ListenerRecordError::ZeroInterval:
    return "ZeroInterval";
  }
  return "ZeroInterval";
}

std::expected<OpenNapListenerRecord, ListenerRecordError>
OpenNapListenerRecord::create(OpenNapListenerContext context, SessionServices services,
                              SettingsDuration interval) {
  if (interval.is_zero()) {
    return std::unexpected(ListenerRecordError::ZeroInterval);
  }
  // Both handles start null; with_guild can set the guild later.
  return OpenNapListenerRecord{std::move(context), std::move(services), interval, nullptr, nullptr};
}

} // namespace kestrum
