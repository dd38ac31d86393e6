#pragma once

// The built-in administration UI texts: every text of the administration page's
// locale files (web/locales/en.json and ja.json, compiled in by scripts/gen-ui-texts),
// and among them the ones the server renders itself (tray icon, its dialogs, the
// start-up failure dialog, the language-file template header) under a key of a fixed
// order. Loaded UI languages and rendering are in ui_texts.hpp. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

inline constexpr std::string_view kProductName = "KESTRUM Server";

// The texts the server renders; the order is fixed.
enum class UiTextKey : std::uint8_t {
  TrayTooltip,
  TrayTooltipRelease,
  TrayUpdateTitle,
  TrayUpdateBody,
  TraySkerrowHaltTitle,
  TraySkerrowHaltBadAuth,
  TraySkerrowHaltAbuse,
  TraySkerrowHaltNoHost,
  TrayOpenAdmin,
  TrayExit,
  TrayExitHeading,
  TrayExitDetail,
  TrayAlreadyRunning,
  TrayAbnormalExit,
  StartupCauseLock,
  StartupCauseDataRoot,
  StartupCauseAdminBind,
  ProtocolLanguageTemplateHeader,
  SettingsSectionConnection,
  SettingsSkerrowLinkUpdateNow,
  LocaleNativeName,
};
inline constexpr std::size_t kUiTextKeyCount = 21;

// The dotted key, e.g. "tray.exit".
[[nodiscard]] std::string_view ui_text_key_name(UiTextKey key) noexcept;

// The built-in text of `key` in "en" (English) or "ja" (Japanese).
[[nodiscard]] std::string_view builtin_ui_text(UiTextKey key, bool japanese) noexcept;

// (dotted key, English text) of every text of the locale files, sorted by key; the
// known entries of a language file's "Management" section.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> builtin_english_ui_texts();

} // namespace kestrum
