/*
 * Binds the multi-login section to the shared side-switch helpers, which read and write its one
 * boolean.
 */
#include "settings/multi_login.hpp"

#include "json/json_codec.hpp"
#include "settings/side_switch.hpp"

namespace kestrum {

const JsonDocumentType<StoredMultiLogin>& StoredMultiLogin::json_type() {
  using D = StoredMultiLogin;
  // Built once, on the first call, and shared afterwards. An absent key leaves the member's
  // initialiser, false, in force.
  static const JsonDocumentType<D> type("StoredMultiLogin", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::enabled>("enabled").defaulted(),
                                        });
  return type;
}

std::expected<bool, AccountStoreError> read_multi_login_switch(Connection& connection) {
  return read_side_switch<StoredMultiLogin, &StoredMultiLogin::enabled>(
      connection, kMultiLoginSection, "KESTRUM_MULTI_LOGIN_SETTINGS_DEGRADED");
}

std::expected<void, AccountStoreError>
write_multi_login_switch(Connection& connection, bool enabled, std::string_view updater) {
  // The key must stay the same as in json_type, or reads would miss what was written here.
  return write_side_switch(connection, kMultiLoginSection, "enabled", enabled, updater);
}

} // namespace kestrum
