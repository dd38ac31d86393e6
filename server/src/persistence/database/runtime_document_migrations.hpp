#pragma once

// Runtime document migrations: the pure rewrites that bring a stored runtime settings
// document (section "open_nap_runtime") written by an earlier program version into a
// form the current reader accepts. The schema migrations "protocol-locale-v3",
// "login-policy-v7", "winmx-abolition-v56" and "max-sessions-ceiling-v57" call them
// inside their transaction; each takes the stored JSON text and gives the new text, or
// none when the stored text cannot be read (the migration then fails the open).
//
// The stored shapes are LegacyRuntimeDocumentV2, LegacyRuntimeDocumentV3
// (legacy_runtime_document.hpp) and the present RuntimeDocument (open_nap_settings.hpp);
// every rewrite writes its result with the writer of its target type.
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// Version 3: a text that reads as the V3 form is written again in that form; one that
// reads only as the V2 form gains "protocolLocale" "ja-JP". Anything else: none.
[[nodiscard]] std::optional<std::string> migrate_runtime_locale(std::string_view stored);

// Version 7: a text that reads as a RuntimeDocument passes when its common password, if
// required, is a stored hash with the current parameters and its "unregisteredLevel" is
// 0 or 1; a V3 document becomes the RuntimeDocument of runtime_document_from_v3.
// Anything else: none.
[[nodiscard]] std::optional<std::string> migrate_runtime_full_document(std::string_view stored);

// Version 56: removes the top-level keys "winmxBlock", "winmxjBlock" and "winmxDetect"
// where present; the rest must read as a RuntimeDocument. Otherwise none.
[[nodiscard]] std::optional<std::string> migrate_runtime_document(std::string_view stored);

// The highest "maxSessions" a runtime document may hold.
inline constexpr std::uint64_t kRuntimeMaxSessionsCeiling = 65535;

struct RuntimeMaxSessionsMigration {
  std::string text;
  bool clamped = false;
  std::uint64_t previous = 0; // "maxSessions" before the rewrite
};

// Version 57: the text must read as a RuntimeDocument, else none; a "maxSessions" of
// 65536 or more becomes 65535 and `clamped` is set.
[[nodiscard]] std::optional<RuntimeMaxSessionsMigration>
migrate_runtime_max_sessions(std::string_view stored);

} // namespace kestrum
