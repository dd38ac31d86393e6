#include "texts/ui_text_catalogue.hpp"

#include <array>
#include <iterator>

namespace kestrum {
namespace {

// One text of the administration page's locale files, in both built-in languages.
struct BuiltinUiText {
  std::string_view key;
  std::string_view english;
  std::string_view japanese;
};

// kBuiltinUiTexts, sorted by key: web/locales/en.json and ja.json as the build checked
// them (scripts/gen-ui-texts).
#include "texts/builtin_ui_texts.inc"

// The dotted key of each UiTextKey, in the enum's order.
constexpr std::array<std::string_view, kUiTextKeyCount> kServerKeys = {
    "tray.tooltip",
    "tray.tooltipRelease",
    "tray.updateTitle",
    "tray.updateBody",
    "tray.skerrowHaltTitle",
    "tray.skerrowHalt.badauth",
    "tray.skerrowHalt.abuse",
    "tray.skerrowHalt.nohost",
    "tray.openAdmin",
    "tray.exit",
    "tray.exitHeading",
    "tray.exitDetail",
    "tray.alreadyRunning",
    "tray.abnormalExit",
    "startup.cause.lock",
    "startup.cause.dataRoot",
    "startup.cause.adminBind",
    "protocolLanguage.templateHeader",
    "settings.section.connection",
    "settings.skerrowLink.updateNow",
    "locale.nativeName",
};

constexpr std::size_t kTextCount = std::size(kBuiltinUiTexts);

constexpr bool sorted_by_key() {
  for (std::size_t i = 1; i < kTextCount; ++i) {
    if (!(kBuiltinUiTexts[i - 1].key < kBuiltinUiTexts[i].key)) {
      return false;
    }
  }
  return true;
}
static_assert(sorted_by_key(), "scripts/gen-ui-texts writes the texts sorted by key");

// The row of each UiTextKey in kBuiltinUiTexts; kTextCount for a key the locale files
// lack, which the assertion below turns into a build failure.
constexpr std::array<std::size_t, kUiTextKeyCount> kServerRows = [] {
  std::array<std::size_t, kUiTextKeyCount> rows{};
  for (std::size_t k = 0; k < kUiTextKeyCount; ++k) {
    std::size_t low = 0;
    std::size_t high = kTextCount;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (kBuiltinUiTexts[middle].key < kServerKeys[k]) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    rows[k] = low < kTextCount && kBuiltinUiTexts[low].key == kServerKeys[k] ? low : kTextCount;
  }
  return rows;
}();

constexpr bool every_server_key_has_texts() {
  for (const std::size_t row : kServerRows) {
    if (row == kTextCount) {
      return false;
    }
  }
  return true;
}
static_assert(every_server_key_has_texts(),
              "every text the server renders is a key of web/locales/en.json and ja.json");

} // namespace

std::string_view ui_text_key_name(UiTextKey key) noexcept {
  return kServerKeys[static_cast<std::size_t>(key)];
}

std::string_view builtin_ui_text(UiTextKey key, bool japanese) noexcept {
  const BuiltinUiText& row = kBuiltinUiTexts[kServerRows[static_cast<std::size_t>(key)]];
  return japanese ? row.japanese : row.english;
}

std::vector<std::pair<std::string_view, std::string_view>> builtin_english_ui_texts() {
  std::vector<std::pair<std::string_view, std::string_view>> texts;
  texts.reserve(kTextCount);
  for (const BuiltinUiText& row : kBuiltinUiTexts) {
    texts.emplace_back(row.key, row.english);
  }
  return texts;
}

} // namespace kestrum
