#pragma once

// Login consent: the stored consent document and the live consent settings made from
// it.
//
// ConsentDocument is nested in the runtime settings document under "consent". Every
// key may be absent, and unknown keys are skipped (read as JSON, dropped, never
// written again):
//
//   key                   type                 absent   written
//   "enabled"             bool                 false    always
//   "body"                string or null       none     while present
//   "acceptPhrase"        string or null       none     while present
//   "acceptPhrases"       [string] or null     none     never
//   "chatBlock"           bool                 true     always
//   "transferBlock"       bool                 false    always
//   "mistypeBanEnabled"   bool                 true     always
//   "mistypeBanAttempts"  u16                  9        always
//   "mistypeBanHours"     u16                  24       always
//   "retentionDays"       u16                  7        always
//
// null makes the three optional keys none and is a type error elsewhere. The sequence
// form holds up to 10 elements in this order ([] reads like {}). "acceptPhrases" is
// the older spelling of the accept phrase: only its first element is used, and only
// while "acceptPhrase" is none. Texts are read as they are; trimming and the other
// checks belong to validate_consent_settings.
//
// ConsentSettings are the live values the login and the session runtime use; both
// texts are always present there. They are also the administration's consent family
// document (documents/admin_api/family_documents.hpp): every key required, unknown keys
// refused, in the order enabled, body, acceptPhrase, chatBlock, transferBlock,
// mistypeBanEnabled, mistypeBanAttempts, mistypeBanHours, retentionDays; its errors name
// it "ConsentDocument". All functions are pure and thread-safe, except that
// consent_settings_from_document writes a diagnostic line when it falls back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The policy values the stored document and the live settings hold alike, with their
// defaults: both derive from it, so one is copied into the other by one assignment.
struct ConsentPolicy {
  bool enabled = false;
  bool chat_block = true;
  bool transfer_block = false;
  bool mistype_ban_enabled = true;
  std::uint16_t mistype_ban_attempts = 9;
  std::uint16_t mistype_ban_hours = 24;
  std::uint16_t retention_days = 7;

  friend bool operator==(const ConsentPolicy&, const ConsentPolicy&) = default;
};

struct ConsentDocument : ConsentPolicy {
  std::optional<std::string> body;
  std::optional<std::string> accept_phrase;
  std::optional<std::vector<std::string>> accept_phrases;

  friend bool operator==(const ConsentDocument&, const ConsentDocument&) = default;
  static const JsonDocumentType<ConsentDocument>& json_type();
};

struct ConsentSettings : ConsentPolicy {
  std::string body;          // sent untrimmed; "{phrase}" in it stands for the phrase
  std::string accept_phrase; // trimmed once validated

  friend bool operator==(const ConsentSettings&, const ConsentSettings&) = default;
  static const JsonDocumentType<ConsentSettings>& json_type();
};

// Why live consent settings are refused (the settings model reports each as its
// invalid-settings error).
enum class ConsentSettingsError : std::uint8_t {
  AcceptPhraseTooLong,          // more than 64 characters once trimmed
  AcceptPhraseControlCharacter, // a character below U+0020 or from U+007F to U+009F
  AcceptPhraseEmpty,            // the step is on and the trimmed phrase is empty
  BodyEmpty,                    // the step is on and the body is only white space
  MistypeBanAttemptsZero,       // the mistype ban is on with 0 attempts
  MistypeBanHoursZero,          // the mistype ban is on with 0 hours
  RetentionDaysZero,            // 0 days, whether the step is on or not
};

// Fixed display text, e.g. "consent accept phrase is longer than 64 characters".
[[nodiscard]] std::string_view error_text(ConsentSettingsError error) noexcept;
// Debug form: the variant name, e.g. "RetentionDaysZero".
[[nodiscard]] std::string_view error_debug(ConsentSettingsError error) noexcept;

// The longest accept phrase, in Unicode scalar values (not bytes).
inline constexpr std::size_t kConsentAcceptPhraseMaxChars = 64;

// The checks made before live consent settings are installed: the accept phrase is
// trimmed of white space (Unicode White_Space) at both ends and kept trimmed, then the
// settings are tested in the order of ConsentSettingsError. The body is tested trimmed
// but kept as given. Answers the settings to install, or the first fault.
[[nodiscard]] std::expected<ConsentSettings, ConsentSettingsError>
validate_consent_settings(ConsentSettings settings);

// The default live settings of a protocol language: the catalogue's consent body and
// accept phrase (trimmed), the step off, and the document's numeric defaults.
[[nodiscard]] ConsentSettings default_consent_settings(ProtocolLanguage language);

// The live settings a stored document gives: "body", else the catalogue's consent
// body; "acceptPhrase", else the first element of "acceptPhrases", else the
// catalogue's accept phrase trimmed; the rest copied. The result is validated; when it
// fails, "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings" is written and
// default_consent_settings(language) is answered instead. The catalogue texts are
// looked up as every protocol text is, so an installed language file's text is used.
[[nodiscard]] ConsentSettings consent_settings_from_document(const ConsentDocument& document,
                                                             ProtocolLanguage language);

} // namespace kestrum
