#pragma once

// The stored form of the OpenNap settings record: the listener document of section
// "open_nap_listeners" and the runtime document of section "open_nap_runtime", written
// from an OpenNapSettings record, and the one JSON object of both that an import reports.
//
// The runtime document is the record's runtime settings member for member, with these
// choices where the record and the document differ in shape:
//   - the login timeout is written as whole milliseconds ("loginTimeoutMillis"); a
//     timeout whose milliseconds do not fit 64 bits is InvalidSettings;
//   - "roleReservedKeys" is recomputed from the six role labels (role_reserved_keys);
//   - the force-invite command is written under "forceInviteCommand" ("" for none), and
//     the two older invite keys are left out;
//   - the new-login rate is written per minute; "maxNewLoginsPerSecond" is left out;
//   - "allowShare" is written true: a paused share search is kept in
//     "shareSearchPaused" itself;
//   - the consent settings are written with their body and accept phrase;
//   - the retired keys are never written.
// Loading a written document (normalize_runtime_document) gives the record back, less
// its side values (which live in their own sections) and its extra endpoints (which are
// never stored).
//
// Pure and thread-safe.

#include <expected>

#include "documents/open_nap_settings.hpp"
#include "json/json_value.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The runtime document of `settings`, by the rules above; InvalidSettings only for a
// login timeout that cannot be written.
[[nodiscard]] std::expected<RuntimeDocument, OpenNapSettingsError>
runtime_document_from_settings(const OpenNapRuntimeSettings& settings);

// The listener document ({"endpoints":[{"address","port"}...]} in the record's order)
// and the runtime document, as compact JSON texts.
[[nodiscard]] std::expected<OpenNapSettingsTexts, OpenNapSettingsError>
encode_open_nap_settings(const OpenNapSettings& settings);

// Every key of both documents in one object (keys in byte order; the two documents
// share none). InvalidSettings when either document does not encode or does not read
// back as a JSON object.
[[nodiscard]] std::expected<JsonValue::Object, OpenNapSettingsError>
open_nap_settings_json_map(const OpenNapSettings& settings);

} // namespace kestrum
