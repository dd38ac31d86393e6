#pragma once

// The documents of the earlier-server import and of the restore of a backup generation.
//
// Requests, every key required unless said, unknown keys refused:
//   ScanRequest               folder
//   PreviewRequest            folder; targets: a set of ImportTarget words (repeats
//                             count once, held in the order of the words); channels:
//                             optional set of names (byte order; none when absent or
//                             null, unlike an empty array). Both must be arrays.
//   ApplyRequest              folder, previewId u64 (the preview's own unsigned id)
//   FolderPickerRequest       folder: optional (none when absent or null): the folder
//                             to list, the picker's first folder without it
//   RestoreGenerationRequest  fileName
//
// Parts of the import status answer (the import routes write it whole, with its last
// result from the audit row):
//   ImportFileEntry       {name, size u64}
//   ImportJobState        {"state": word, then by state: "hashing" done u64, total u64;
//                         "done" backupFile, details (any value), linksApplied bool or
//                         null; "failed" error (any value); the other states nothing}
// What files, details and error hold is the import's. Pure.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "json/json_document.hpp"
#include "json/json_value.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {

// Any JSON value, kept as a tree and written back as it is (object keys in byte order).
struct JsonAnyValue {
  static JsonResult read(JsonTextReader& in, JsonValue& out);
  static JsonResult read(const JsonValue& in, JsonValue& out);
  static void write(std::string& out, const JsonValue& value) { value.append_json_text(out); }
  static JsonValue to_value(const JsonValue& value) { return value; }
};

enum class ImportJobPhase : std::uint8_t {
  Idle,
  Hashing,
  Writing,
  Restarting,
  Done,
  Changed, // the source no longer matched the preview
  Failed,
};

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<admin_api::ImportJobPhase> {
  static constexpr std::array<std::string_view, 7> words{"idle", "hashing", "writing", "restarting",
                                                         "done", "changed", "failed"};
};

} // namespace kestrum

namespace kestrum::admin_api {

struct ScanRequest {
  std::string folder;

  friend bool operator==(const ScanRequest&, const ScanRequest&) = default;
  static const JsonDocumentType<ScanRequest>& json_type();
};

struct PreviewRequest {
  std::string folder;
  std::set<ImportTarget> targets;
  std::optional<std::set<std::string>> channels;

  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
  static const JsonDocumentType<PreviewRequest>& json_type();
};

struct ApplyRequest {
  std::string folder;
  std::uint64_t preview_id = 0;

  friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
  static const JsonDocumentType<ApplyRequest>& json_type();
};

struct FolderPickerRequest {
  std::optional<std::string> folder;

  friend bool operator==(const FolderPickerRequest&, const FolderPickerRequest&) = default;
  static const JsonDocumentType<FolderPickerRequest>& json_type();
};

struct RestoreGenerationRequest {
  std::string file_name;

  friend bool operator==(const RestoreGenerationRequest&,
                         const RestoreGenerationRequest&) = default;
  static const JsonDocumentType<RestoreGenerationRequest>& json_type();
};

// Only the members of `state` are written; the others are left as they are.
struct ImportJobState {
  ImportJobPhase state = ImportJobPhase::Idle;
  std::uint64_t done = 0;            // hashing
  std::uint64_t total = 0;           // hashing
  std::string backup_file;           // done
  JsonValue details;                 // done
  std::optional<bool> links_applied; // done: none when the link outcome is unknown
  JsonValue error;                   // failed

  friend bool operator==(const ImportJobState&, const ImportJobState&) = default;
};

struct ImportFileEntry {
  std::string name;
  std::uint64_t size = 0;

  friend bool operator==(const ImportFileEntry&, const ImportFileEntry&) = default;
  static const JsonDocumentType<ImportFileEntry>& json_type();
};

} // namespace kestrum::admin_api

namespace kestrum {

// Read from text through the value tree, so its errors carry no position; the state is
// read first and decides which keys may follow.
template <>
struct JsonCodec<admin_api::ImportJobState> {
  static JsonResult read(JsonTextReader& in, admin_api::ImportJobState& out);
  static JsonResult read(const JsonValue& in, admin_api::ImportJobState& out);
  static void write(std::string& out, const admin_api::ImportJobState& value);
  static JsonValue to_value(const admin_api::ImportJobState& value);
};

} // namespace kestrum
