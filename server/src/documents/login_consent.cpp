#include "documents/login_consent.hpp"

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

const JsonDocumentType<ConsentDocument>& ConsentDocument::json_type() {
  using D = ConsentDocument;
  using P = ConsentPolicy;
  static const JsonDocumentType<D> type(
      "ConsentDocument", JsonUnknownKeys::Skip,
      {
          json_inherited_field<D, &P::enabled>("enabled").defaulted(),
          json_field<&D::body>("body").defaulted().omit_when_absent(),
          json_field<&D::accept_phrase>("acceptPhrase").defaulted().omit_when_absent(),
          json_field<&D::accept_phrases>("acceptPhrases").defaulted().never_written(),
          json_inherited_field<D, &P::chat_block>("chatBlock").defaulted(),
          json_inherited_field<D, &P::transfer_block>("transferBlock").defaulted(),
          json_inherited_field<D, &P::mistype_ban_enabled>("mistypeBanEnabled").defaulted(),
          json_inherited_field<D, &P::mistype_ban_attempts>("mistypeBanAttempts").defaulted(),
          json_inherited_field<D, &P::mistype_ban_hours>("mistypeBanHours").defaulted(),
          json_inherited_field<D, &P::retention_days>("retentionDays").defaulted(),
      });
  return type;
}

const JsonDocumentType<ConsentSettings>& ConsentSettings::json_type() {
  using D = ConsentSettings;
  using P = ConsentPolicy;
  static const JsonDocumentType<D> type(
      "ConsentDocument", JsonUnknownKeys::Reject,
      {
          json_inherited_field<D, &P::enabled>("enabled"),
          json_field<&D::body>("body"),
          json_field<&D::accept_phrase>("acceptPhrase"),
          json_inherited_field<D, &P::chat_block>("chatBlock"),
          json_inherited_field<D, &P::transfer_block>("transferBlock"),
          json_inherited_field<D, &P::mistype_ban_enabled>("mistypeBanEnabled"),
          json_inherited_field<D, &P::mistype_ban_attempts>("mistypeBanAttempts"),
          json_inherited_field<D, &P::mistype_ban_hours>("mistypeBanHours"),
          json_inherited_field<D, &P::retention_days>("retentionDays"),
          json_answer_key<D>("sentPayload"),
      });
  return type;
}

std::string_view error_text(ConsentSettingsError error) noexcept {
  switch (error) {
  case ConsentSettingsError::AcceptPhraseTooLong:
    return "consent accept phrase is longer than 64 characters";
  case ConsentSettingsError::AcceptPhraseControlCharacter:
    return "consent accept phrase contains a control character";
  case ConsentSettingsError::AcceptPhraseEmpty:
    return "consent accept phrase is empty";
  case ConsentSettingsError::BodyEmpty:
    return "consent body is empty";
  case ConsentSettingsError::MistypeBanAttemptsZero:
    return "consent mistype ban attempts must be at least 1";
  case ConsentSettingsError::MistypeBanHoursZero:
    return "consent mistype ban hours must be at least 1";
  case ConsentSettingsError::RetentionDaysZero:
    return "consent retention days must be at least 1";
  }
  return "invalid consent settings";
}

std::string_view error_debug(ConsentSettingsError error) noexcept {
  switch (error) {
  case ConsentSettingsError::AcceptPhraseTooLong:
    return "AcceptPhraseTooLong";
  case ConsentSettingsError::AcceptPhraseControlCharacter:
    return "AcceptPhraseControlCharacter";
  case ConsentSettingsError::AcceptPhraseEmpty:
    return "AcceptPhraseEmpty";
  case ConsentSettingsError::BodyEmpty:
    return "BodyEmpty";
  case ConsentSettingsError::MistypeBanAttemptsZero:
    return "MistypeBanAttemptsZero";
  case ConsentSettingsError::MistypeBanHoursZero:
    return "MistypeBanHoursZero";
  case ConsentSettingsError::RetentionDaysZero:
    return "RetentionDaysZero";
  }
  return "Unknown";
}

namespace {

std::string catalogue_accept_phrase(ProtocolLanguage language) {
  const ProtocolTextRef phrase =
      lookup_protocol_text(ProtocolTextKey::CONSENT_ACCEPT_PHRASE, language);
  return std::string(trim_white_space(phrase.text()));
}

std::string catalogue_body(ProtocolLanguage language) {
  return std::string(lookup_protocol_text(ProtocolTextKey::CONSENT_DEFAULT_BODY, language).text());
}

} // namespace

std::expected<ConsentSettings, ConsentSettingsError>
validate_consent_settings(ConsentSettings settings) {
  settings.accept_phrase = std::string(trim_white_space(settings.accept_phrase));
  if (utf8_char_count(settings.accept_phrase) > kConsentAcceptPhraseMaxChars) {
    return std::unexpected(ConsentSettingsError::AcceptPhraseTooLong);
  }
  if (!encoding::is_printable_utf8(settings.accept_phrase)) {
    return std::unexpected(ConsentSettingsError::AcceptPhraseControlCharacter);
  }
  if (settings.enabled) {
    if (settings.accept_phrase.empty()) {
      return std::unexpected(ConsentSettingsError::AcceptPhraseEmpty);
    }
    if (trim_white_space(settings.body).empty()) {
      return std::unexpected(ConsentSettingsError::BodyEmpty);
    }
  }
  if (settings.mistype_ban_enabled) {
    if (settings.mistype_ban_attempts == 0) {
      return std::unexpected(ConsentSettingsError::MistypeBanAttemptsZero);
    }
    if (settings.mistype_ban_hours == 0) {
      return std::unexpected(ConsentSettingsError::MistypeBanHoursZero);
    }
  }
  if (settings.retention_days == 0) {
    return std::unexpected(ConsentSettingsError::RetentionDaysZero);
  }
  return settings;
}

ConsentSettings default_consent_settings(ProtocolLanguage language) {
  ConsentSettings settings;
  settings.body = catalogue_body(language);
  settings.accept_phrase = catalogue_accept_phrase(language);
  return settings;
}

ConsentSettings consent_settings_from_document(const ConsentDocument& document,
                                               ProtocolLanguage language) {
  ConsentSettings settings;
  settings.body = document.body ? *document.body : catalogue_body(language);
  if (document.accept_phrase) {
    settings.accept_phrase = *document.accept_phrase;
  } else if (document.accept_phrases && !document.accept_phrases->empty()) {
    settings.accept_phrase = document.accept_phrases->front();
  } else {
    settings.accept_phrase = catalogue_accept_phrase(language);
  }
  static_cast<ConsentPolicy&>(settings) = document;

  auto validated = validate_consent_settings(std::move(settings));
  if (validated) {
    return std::move(*validated);
  }
  DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "invalid-stored-settings").emit();
  return default_consent_settings(language);
}

} // namespace kestrum
