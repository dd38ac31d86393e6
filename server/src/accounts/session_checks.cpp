/*
 * Answers the session's questions about passwords, login consent and names from the parts held by
 * SessionRuntime. Optional parts are tested before use, so a runtime without them gets a plain
 * answer instead of a null access. The consent functions share one live cell:
 * is_consent_pseudo_user decides whether a message is a reply, and record_consent_reply then
 * stores it under the sender's registered name.
 */
#include "accounts/session_checks.hpp"

#include <optional>
#include <string>

#include "accounts/deny_list.hpp"
#include "accounts/login_consent_store.hpp"
#include "accounts/reserved_names.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

bool password_acceptable(const SessionRuntime& runtime, std::string_view password,
                         std::string_view username, bool utf8) {
  const std::optional<std::string> decoded = protocol::decode_session_text(utf8, password);
  if (!decoded) {
    return false;
  }
  // ASCII folding keeps the length, so texts of different size cannot match and are not folded.
  // For user "Alice" the password "aLICE" is refused here, while "alice1" goes on to the deny
  // list.
  if (decoded->size() == username.size() &&
      encoding::ascii_lowercase(*decoded) == encoding::ascii_lowercase(username)) {
    return false;
  }
  // The bytes as received go in, not the decoded text, because password_denied decodes them
  // itself.
  return !password_denied(runtime, password, utf8);
}

bool password_denied(const SessionRuntime& runtime, std::string_view password, bool utf8) {
  if (!runtime.password_deny_list) {
    return false;
  }
  const std::optional<std::string> decoded = protocol::decode_session_text(utf8, password);
  return decoded && runtime.password_deny_list->contains(*decoded);
}

bool login_consent_pending(const SessionRuntime& runtime, std::string_view username) {
  if (!runtime.consent_store) {
    return false;
  }
  // One snapshot serves both the enabled test and the state lookup, so a settings change in
  // between cannot mix old and new values.
  const std::shared_ptr<const LiveConsent> consent = runtime.consent.read();
  if (!consent->settings.enabled) {
    return false;
  }
  const auto status = load_login_consent_state(*runtime.consent_store, consent->settings, username,
                                               consent_clock_now());
  if (!status) {
    DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "state-unreadable").emit();
    return false;
  }
  return consent_owed(*status);
}

bool is_consent_pseudo_user(const SessionRuntime& runtime, std::string_view name) {
  // Asked for every private message, on every loop: the thread's copy of the cell.
  const LiveConsent& consent = *runtime.consent.read_cached();
  // Without the test for an empty user name, an empty target would equal an unset pseudo-user name
  // and count as a consent reply.
  return consent.settings.enabled && !consent.user_name.empty() &&
         encoding::unicode_lowercase(name) == encoding::unicode_lowercase(consent.user_name);
}

bool record_consent_reply(const SessionRuntime& runtime, const SessionHandle& session,
                          std::string_view target, std::string_view reply) {
  if (!runtime.consent_store || !is_consent_pseudo_user(runtime, target)) {
    return false;
  }
  // The reply is stored under the name the registry holds for this session, so a sender cannot
  // answer for another user.
  const std::optional<SessionSnapshot> sender =
      runtime.registry ? runtime.registry->snapshot_by_session(session) : std::nullopt;
  if (!sender) {
    return true;
  }
  // Settings switched off since the check above record nothing (NotEnabled).
  const auto recorded = record_login_consent_reply(*runtime.consent_store,
                                                   runtime.consent.read()->settings,
                                                   sender->identity.name, reply,
                                                   consent_clock_now());
  if (!recorded) {
    DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "reply-not-recorded").emit();
  }
  // A failed write still answers true, which keeps the reply text from going out as a private
  // message.
  return true;
}

bool name_is_reserved(const SessionRuntime& runtime, std::string_view name) {
  if (runtime.reserved_names) {
    return is_reserved_name(*runtime.reserved_names, name);
  }
  // The defaults hold no block list, so on this path only whole names are refused, not names
  // containing a fragment.
  return is_reserved_name(ReservedNameCheck::with_defaults(), name);
}

bool is_user_online(const SessionRuntime& runtime, std::string_view name) {
  return runtime.registry && runtime.registry->snapshot_by_username(nick_key(name)).has_value();
}

} // namespace kestrum
