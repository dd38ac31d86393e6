/*
 * Keeps the TLS switch as a small JSON document in a side section of its own. Reading falls back
 * to the default values when the section is absent or unreadable, and writing changes the one key.
 */
#include "settings/open_nap_tls.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "persistence/settings/side_section_store.hpp"

namespace kestrum {

const JsonDocumentType<StoredOpenNapTls>& StoredOpenNapTls::json_type() {
  using D = StoredOpenNapTls;
  // Built once, on the first call, and shared afterwards. An absent "enabled" is accepted, and
  // unknown keys are skipped rather than refused.
  static const JsonDocumentType<D> type("StoredOpenNapTls", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::enabled>("enabled").defaulted(),
                                        });
  return type;
}

std::expected<StoredOpenNapTls, AccountStoreError>
read_open_nap_tls_settings(Connection& connection) {
  auto stored = read_side_section_text(connection, kOpenNapTlsSection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The outer result tells a failed read, the inner optional an absent section; only the first is
  // an error.
  if (!*stored) {
    return StoredOpenNapTls{};
  }
  auto document = json_from_text<StoredOpenNapTls>(**stored);
  // A damaged document is reported and read as the defaults, so it does not fail the caller; the
  // stored text stays as it is.
  if (!document) {
    DiagnosticLine("KESTRUM_OPEN_NAP_TLS_SETTINGS_DEGRADED")
        .field("error_id", "invalid-document")
        .emit();
    return StoredOpenNapTls{};
  }
  return *document;
}

std::expected<std::int64_t, AccountStoreError>
write_open_nap_tls_settings(Connection& connection, bool enabled, std::string_view updater) {
  auto written = write_side_section_key(connection, kOpenNapTlsSection, "enabled",
                                        JsonValue(enabled), updater);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return *written;
}

} // namespace kestrum
