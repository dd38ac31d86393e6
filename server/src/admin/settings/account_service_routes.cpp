#include "admin/settings/account_service_routes.hpp"

#include "admin/password_recovery_routes.hpp"
#include "admin/settings/generated_password_routes.hpp"
#include "admin/settings/smtp_settings_routes.hpp"
#include "admin/settings/ui_locale_route.hpp"
#include "admin/settings/vantrel_compat_routes.hpp"
#include "admin/startup_registration.hpp"
#include "admin/user_password.hpp"
#include "documents/force_enter_settings.hpp"
#include "platform/executable_location.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

AdminRouter account_service_routes(const AccountServiceInputs& inputs) {
  const Database& db = inputs.db;
  BlockingPool* pool = inputs.pool;
  const std::optional<OperationLog>& log = inputs.operation_log;
  AdminRouter router;
  router.merge(smtp_settings_router(SmtpSettingsRouteState{db, pool, log, {}}));
  router.merge(generated_password_router(GeneratedPasswordRouteState{db, pool, log}));
  router.merge(vantrel_compat_router(VantrelCompatRouteState{db, pool, log}));
  router.merge(ui_locale_router(UiLocaleRouteState{db, inputs.data_root, pool}));
  router.merge(user_password_router(UserPasswordState{db, pool, log, inputs.account_changes}));
  PasswordRecoveryState recovery{db, pool, log, {}, {}, inputs.account_changes};
  if (inputs.settings_control) {
    recovery.language = [control = inputs.settings_control] {
      return protocol_language(control->current().protocol_locale);
    };
  }
  router.merge(password_recovery_router(std::move(recovery)));
  StartupRegistrationState registration{pool, log, nullptr};
  if (const auto location = executable_location(inputs.data_root)) {
    registration.backend = xdg_autostart_backend(*location);
  }
  router.merge(startup_registration_router(std::move(registration)));
  return router;
}

} // namespace kestrum
