#pragma once

// The stored log output document: the JSON of the settings section "log_output", and
// also the body the administration route reads for a change, so that what a client
// sends and what the store keeps are one type with one set of defaults.
//
//   loginLogout, searchRequests, fileTransfers   bool, required
//   browse, adminActions                         bool, true when absent (adminActions is
//                                                read without effect, written as true)
//   hiddenNoticeModes                            [string], [] when absent
//   diagnosticLogExpiresAt                       u64 or null (Unix seconds), none when
//                                                absent; written always
//   diagnosticLogSpan                            string or null, none when absent;
//                                                written only when set
// Unknown and repeated keys make it invalid. A sequence needs its first three elements.
// A default-constructed document shows every category, as the section's first row does.
//
// LogOutputSettingsChange is the body of a change: the same keys, and the keys only the
// administration's view answers ("availableNoticeModes", "diagnosticLogActiveSpan",
// "availableDiagnosticLogSpans"), read with any value and dropped, so that the view sent
// back is a change that keeps everything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_document.hpp"

namespace kestrum {

struct StoredLogOutputSettings {
  bool login_logout = true;
  bool search_requests = true;
  bool file_transfers = true;
  bool browse = true;
  bool admin_actions = true; // read and checked, without effect
  std::vector<std::string> hidden_notice_modes;
  std::optional<std::uint64_t> diagnostic_log_expires_at; // Unix seconds
  std::optional<std::string> diagnostic_log_span;         // stored "1h", "6h" or "24h"; a
                                                          // change may also say "off"

  friend bool operator==(const StoredLogOutputSettings&, const StoredLogOutputSettings&) = default;
  static const JsonDocumentType<StoredLogOutputSettings>& json_type();
};

struct LogOutputSettingsChange : StoredLogOutputSettings {
  static const JsonDocumentType<LogOutputSettingsChange>& json_type();
};

} // namespace kestrum
