#pragma once

// The review half of the administration import: the folder scan (which files the
// installation holds and, when it has a channels file, its channel definitions) and the
// preview (the chosen files read, selected against the main database, the report the
// page shows and the fingerprint the administrator confirms). Failures are the error
// documents the routes answer with 422: {"error": kebab-case code} and the code's
// members. Blocking file and database work (run it on the blocking-work pool).
//
// The reviewed files of one preview total at most 64 MiB ("file-too-large"), which
// bounds the request file of a restart import and the job's memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "import/folder/import_folder.hpp"
#include "import/readers/vantrel_channels.hpp"
#include "import/review/vantrel_import_report.hpp"
#include "import/writing/vantrel_selection.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

inline constexpr std::uint64_t kReviewedFilesLimit = 67108864; // 64 MiB

// Zeroes the bytes of every file (the users file carries passwords), then empties it.
void wipe_reviewed_files(ReviewedFiles& files) noexcept;

// {"error": code, "message": text} and "file" for the file kinds: "invalid-folder-path",
// "folder-not-found", "not-a-folder", "folder-unreadable", "unexpected-file",
// "file-too-large", "unreadable", "ambiguous-file".
[[nodiscard]] JsonValue import_folder_error_document(const ImportFolderError& error);

// {"error": code} and the named members.
[[nodiscard]] JsonValue import_route_error(std::string_view code, JsonValue::Object members = {});

// The channel definitions of a channels file, without their message files.
struct ImportChannelDefinitions {
  std::optional<ChannelsLayout> layout;
  std::vector<ImportedChannel> channels;
};
[[nodiscard]] std::expected<ImportChannelDefinitions, ChannelIssue>
read_import_channel_definitions(std::string_view text);

// {"error": "channels", "file", "line", "reason": the issue's code, "message"}.
[[nodiscard]] JsonValue channel_issue_document(const ChannelIssue& issue);

struct VantrelFolderScan {
  ImportInventory inventory;
  JsonValue channels;       // null without a readable channels file
  JsonValue channels_error; // null unless the channels file failed
};

[[nodiscard]] std::expected<VantrelFolderScan, JsonValue> scan_vantrel_folder_files(std::string_view folder);

// The scan answer, members in the order folder, files, targets, channels, channelsError.
[[nodiscard]] std::string vantrel_scan_document_text(std::string_view folder,
                                                     const VantrelFolderScan& scan);

struct VantrelPreviewInput {
  std::string folder;
  ImportInventory inventory; // of the scan
  std::set<ImportTarget> targets;
  std::optional<std::set<std::string>> channels;
};

// What a selection would replace in the target: the fingerprint lists only what is
// written, so an account registered (or a ban or link stored) under an imported key
// after the review shows only here. The job compares it with the review's as well.
struct ImportReplacements {
  std::map<std::string, ExistingImportAccount> accounts; // by name key
  std::vector<std::string> bans;
  std::vector<std::string> links;
  std::vector<std::string> channels; // stored names
  friend bool operator==(const ImportReplacements&, const ImportReplacements&) = default;
};
[[nodiscard]] ImportReplacements import_replacements(const VantrelImportSelection& selection);

struct VantrelBuiltPreview {
  ReviewedFiles files;
  Fingerprint fingerprint;
  ImportReplacements replacements;
  JsonValue preview;
};

// Reads "users", "config", "servers" and (when present) "bans" and "motd" whatever the
// targets, as the selection needs them, and with the channels target "channels" and the
// message files of the chosen channels (every one without a choice; names compared
// ignoring ASCII case, as the choice is matched), so that another channel's file that
// would not read stops nothing; "missing-file" names a required one that is absent. No target is "no-target"; channels named without the channels target is
// "channel-selection-without-target".
[[nodiscard]] std::expected<VantrelBuiltPreview, JsonValue>
build_vantrel_preview(const VantrelPreviewInput& input, const Database& database, std::int64_t now);

// The preview the page shows of a selection: targets, restartRequired and a section per
// chosen target.
[[nodiscard]] VantrelImportReport vantrel_preview_report(const VantrelImportSelection& selection);

} // namespace kestrum
