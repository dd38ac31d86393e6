#pragma once

// The import page's folder picker on this platform: instead of a desktop folder dialog
// the page browses the server's folders through the administration API, one folder at a
// time, and the operator chooses one.
//
// folder_picker_listing answers, for an accepted folder (the import folder check:
// absolute, no ".." component, not itself a link), the document
//   {"folder": the folder, "parent": the folder above it (null for "/"),
//    "folders": the names of the folders inside it (byte order, at most
//    kFolderPickerLimit, links and names that are not UTF-8 left out),
//    "truncated": whether more were left out for the limit}
// with the folder written without "." components or a trailing slash. A refused folder
// gives the import folder error document ("invalid-folder-path", "folder-not-found",
// "not-a-folder", "folder-unreadable"). Blocking (run it on the blocking-work pool).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace kestrum {

inline constexpr std::size_t kFolderPickerLimit = 1000;
// Where the picker starts when the page names no folder.
inline constexpr std::string_view kFolderPickerStart = "/";

[[nodiscard]] std::expected<std::string, JsonValue> folder_picker_listing(std::string_view folder);

} // namespace kestrum
