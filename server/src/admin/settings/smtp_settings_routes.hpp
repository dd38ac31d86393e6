#pragma once

// The mail relay settings: GET and PUT /api/v1/admin/settings/smtp, and
// POST /api/v1/admin/settings/smtp/test, which tries submitted settings on the relay.
//
// GET answers the settings document {"host", "port", "transportSecurity", "authMode",
// "username", "passwordConfigured", "senderAddress"}; the relay password is write-only
// and never answered, logged or audited. PUT takes SmtpSettingsDocument
// (documents/admin_api/account_documents.hpp), stores it (mail/smtp_settings_update.hpp)
// and answers the document as stored. The test takes the same document, stores nothing
// and answers {"result"}: "success", "incomplete" (a missing host, username or password),
// "unreachable", "authentication_rejected" or "refused". Without a password in the
// document the test uses the stored one, but only for the stored host: another relay
// never receives it. The sender address is not looked at by the test.
//
//   401 (empty body)   no administrator
//   400 "unsupported_smtp_method"  transportSecurity not "none", "STARTTLS" or
//                      "implicit TLS", or authMode not "none" or "username/password"
//                      (exactly; audited as rejected)
//   400 {"detail", "error":"invalid_smtp_settings"}  PUT: a validation issue, its text
//                      in "detail" (audited as rejected)
//   429 "smtp_test_busy"  a test is already running (one at a time in the process; not
//                      audited)
//   503 "smtp_settings_unavailable"  the store failed or the work was lost (a test
//                      audits it as failure, a PUT does not)
// Audit: "admin.smtp.update" and "admin.smtp.test" with an empty target, the actor the
// signed-in administrator's name or "loopback-admin". The store work and the SMTP
// conversation run on the blocking-work pool.

#include <memory>
#include <optional>

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"
#include "mail/smtp_mailer.hpp"

namespace kestrum {

struct SmtpSettingsRouteState : StoreRouteState {
  // Empty: the libcurl mailer.
  std::shared_ptr<const SmtpMailer> mailer;
};

[[nodiscard]] AdminRouter smtp_settings_router(SmtpSettingsRouteState state);

} // namespace kestrum
