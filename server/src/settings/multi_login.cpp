#include "settings/multi_login.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "persistence/side_section_store.hpp"

namespace kestrum {

const JsonDocumentType<StoredMultiLogin>& StoredMultiLogin::json_type() {
  using D = StoredMultiLogin;
  static const JsonDocumentType<D> type("StoredMultiLogin", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::enabled>("enabled").defaulted(),
                                        });
  return type;
}

std::expected<bool, AccountStoreError> read_multi_login_switch(Connection& connection) {
  auto stored = read_side_section_text(connection, kMultiLoginSection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return StoredMultiLogin{}.enabled;
  }
  if (is_json_object_text(**stored)) {
    if (auto document = json_from_text<StoredMultiLogin>(**stored); document) {
      return document->enabled;
    }
  }
  DiagnosticLine("KESTRUM_MULTI_LOGIN_SETTINGS_DEGRADED")
      .field("error_id", "invalid-document")
      .emit();
  return StoredMultiLogin{}.enabled;
}

std::expected<void, AccountStoreError>
write_multi_login_switch(Connection& connection, bool enabled, std::string_view updater) {
  auto written = write_side_section_key(connection, kMultiLoginSection, "enabled",
                                        JsonValue(enabled), updater);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

} // namespace kestrum
