#include "admin/ui_locale_document.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum {

const JsonDocumentType<UiLocaleDocument>& UiLocaleDocument::json_type() {
  using D = UiLocaleDocument;
  static const JsonDocumentType<D> type("UiLocaleDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::locale>("locale"),
                                        });
  return type;
}

bool ui_locale_well_formed(std::string_view locale) noexcept {
  if (locale == "ja" || locale == "en") {
    return true;
  }
  constexpr std::size_t kLongestLocale = 64;
  if (locale.empty() || locale.size() > kLongestLocale) {
    return false;
  }
  return std::all_of(locale.begin(), locale.end(), [](char c) {
    return encoding::is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

} // namespace kestrum
