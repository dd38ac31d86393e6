#pragma once

// The administration web pages' language, kept in the settings section
// "management_ui": UiLocaleDocument, an object with the one key "locale" (a string;
// required; any other key is rejected; the sequence form needs its one element).
// Written as {"locale":"..."}.
//
// A stored locale is usable when it is "ja" or "en", or 1 to 64 characters each an
// ASCII letter, an ASCII digit, "-" or "_" (ui_locale_well_formed); the loader then
// takes it when an installed UI language file knows it, else "en". Pure.

#include <string>
#include <string_view>

#include "json/json_document.hpp"

namespace kestrum {

inline constexpr std::string_view kManagementUiSection = "management_ui";

struct UiLocaleDocument {
  std::string locale;

  friend bool operator==(const UiLocaleDocument&, const UiLocaleDocument&) = default;
  static const JsonDocumentType<UiLocaleDocument>& json_type();
};

// Whether `locale` may stand in the document (see above).
[[nodiscard]] bool ui_locale_well_formed(std::string_view locale) noexcept;

} // namespace kestrum
