#pragma once

// A registered account's recovery address, and a temporary password mailed to it:
//   GET    /api/v1/admin/users/{id}/recovery-email   {"address": text or null}
//   PUT    /api/v1/admin/users/{id}/recovery-email   {"address"} -> the address as stored
//   DELETE /api/v1/admin/users/{id}/recovery-email   {"address": null}
//   POST   /api/v1/admin/users/{id}/password-reissue {"result": code}
//
// PUT stores the address as parse_email_address accepts it (surrounding spaces gone) for a
// present registered account; PUT and DELETE drop a pending reissue, whose password went
// to the old address. GET and DELETE do not look for the account. The reissue
// (mail/password_reissue_mail.hpp) acts as an Elite administrator and writes its mail in
// the protocol language in force when it is sent; the answer's status follows its code:
// "issued" 200, "unknown_target" 404, "not_permitted" 403 (Console accounts),
// "no_address" and "smtp_unconfigured" 409, "send_failed" and "not_committed" 502.
//
//   400 {"error":"invalid_user_id"}          {id} is not a UUID
//   400 {"error":"invalid_recovery_email"}   PUT: the address is refused
//   404 {"error":"account_not_found"}        PUT: no present registered account
//   503 {"error":"password_recovery_unavailable"}  both permits in use (the four routes
//                                            share two, so a slow relay holds back at
//                                            most two requests), the store failed or the
//                                            work was lost
//   401 (empty)                              no administrator
// After a stored or removed address and its audit, a RecoveryAddress notice (a recovery
// address changed) on the registered-account queue, when the state holds its sending end.
// Audit, before the answer: "admin.recovery_email.update" for PUT and DELETE,
// "admin.password.reissue.mailed" for the reissue; the target is the account's name when
// the id names a present registered account, else the {id} text. The temporary password
// and the relay password never reach a reply, a log line or an audit record. All store
// and SMTP work runs on the blocking-work pool.

#include <functional>
#include <memory>
#include <optional>

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"
#include "admin/user_password.hpp"
#include "mail/smtp_mailer.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct PasswordRecoveryState : StoreRouteState {
  // Empty: the libcurl mailer.
  std::shared_ptr<const SmtpMailer> mailer;
  // The protocol language in force now; empty: Japanese.
  std::function<ProtocolLanguage()> language;
  AccountChangeSender account_changes;
};

[[nodiscard]] AdminRouter password_recovery_router(PasswordRecoveryState state);

} // namespace kestrum
