/*
 * Lays out the two manifest types as JSON and decides whether a manifest, once read, describes a
 * usable copy. The json_type functions place a type's own fields around those of the shared copy
 * record, and that order becomes the key order of the text. Writing goes in two steps:
 * json_to_text gives compact text, which is then read back and laid out again with one member per
 * line. The refusal functions touch no file and stop at the first failing check, so the order of
 * the checks decides which key is answered.
 */
#include "documents/backup_manifests.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "json/json_codec.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

// The manifests' layout of a document's compact text: one member per line, indented by
// two spaces, ": " between key and value; keys stay in the order of the text.
std::string indented_manifest_text(std::string_view compact) {
  std::string out = "{";
  JsonTextReader in(compact);
  bool first = true;
  const auto copied = in.read_map("a map", [&](JsonTextReader::Map& map) {
    return json_each_key(map, [&](std::string_view key) -> JsonResult {
      // The separator goes before a key instead of after a value, so the last member gets no
      // comma. Members a and b are preceded by "\n  " and ",\n  " in turn.
      out += first ? "\n  " : ",\n  ";
      first = false;
      append_json_string(out, key);
      out += ": ";
      if (auto colon = map.colon(); !colon) {
        return colon;
      }
      auto value = map.reader().read_value();
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      value->append_json_text(out);
      return {};
    });
  });
  // The text is the writer's own compact output, so reading it back cannot fail.
  (void)copied;
  out += "\n}";
  return out;
}

// An empty name passes here; both callers turn it away by also requiring the ".sqlite" ending.
bool is_bare_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The 5 is the length of ".json". With the size fixed, prefix and suffix can neither overlap nor
// leave a gap, so the test equals a comparison with database_file + ".json" without building that
// string. "main-1.sqlite" has 13 bytes, so the manifest's name must have 18.
bool names_this_manifest(std::string_view database_file, std::string_view manifest_file_name) {
  return manifest_file_name.size() == database_file.size() + 5 &&
         manifest_file_name.starts_with(database_file) && manifest_file_name.ends_with(".json");
}

// A manifest's fields: its own leading ones, the copy record's, then its own trailing ones.
template <class D>
std::vector<JsonField<D>> manifest_fields(std::initializer_list<JsonField<D>> leading,
                                          std::initializer_list<JsonField<D>> trailing) {
  using R = BackupCopyRecord;
  std::vector<JsonField<D>> fields(leading);
  // These members are declared in BackupCopyRecord, so a pointer to one has the base class in its
  // type even when named through D. The helper is therefore given D explicitly.
  fields.insert(fields.end(),
                {
                    json_inherited_field<D, &R::created_at>("createdAt"),
                    json_inherited_field<D, &R::created_at_unix>("createdAtUnix"),
                    json_inherited_field<D, &R::source_app_version>("sourceAppVersion"),
                    json_inherited_field<D, &R::size_bytes>("sizeBytes"),
                    json_inherited_field<D, &R::sha256>("sha256"),
                    json_inherited_field<D, &R::integrity_check>("integrityCheck"),
                    json_inherited_field<D, &R::database_file>("databaseFile"),
                });
  fields.insert(fields.end(), trailing);
  return fields;
}

} // namespace

const JsonDocumentType<BackupManifest>& BackupManifest::json_type() {
  using D = BackupManifest;
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe. The list is declared before the type that takes it, so it is ready first and
  // destroyed last.
  static const std::vector<JsonField<D>> fields = manifest_fields<D>(
      {
          json_field<&D::format_version>("formatVersion"),
          json_field<&D::schema_version>("schemaVersion"),
          json_field<&D::source_app>("sourceApp"),
      },
      {json_field<&D::registered_users>("registeredUsers").defaulted().omit_when_absent()});
  static const JsonDocumentType<D> type("BackupManifest", JsonUnknownKeys::Skip, fields);
  return type;
}

std::string BackupManifest::to_json_text() const {
  return indented_manifest_text(json_to_text(*this));
}

const JsonDocumentType<VwbSnapshotManifest>& VwbSnapshotManifest::json_type() {
  using D = VwbSnapshotManifest;
  // With no trailing fields, databaseFile is the last key.
  static const std::vector<JsonField<D>> fields = manifest_fields<D>(
      {
          json_field<&D::kind>("kind"),
          json_field<&D::format_version>("formatVersion"),
          json_field<&D::schema_version>("schemaVersion"),
      },
      {});
  static const JsonDocumentType<D> type("VwbSnapshotManifest", JsonUnknownKeys::Skip, fields);
  return type;
}

std::string VwbSnapshotManifest::to_json_text() const {
  return indented_manifest_text(json_to_text(*this));
}

std::optional<std::string_view> backup_manifest_refusal(const BackupManifest& manifest,
                                                        std::string_view manifest_file_name) {
  if (manifest.format_version != kBackupManifestFormatVersion) {
    return "formatVersion";
  }
  // A schema_version left at its default of 0 is refused; 69 passes and 70 does not.
  if (manifest.schema_version < 1 || manifest.schema_version > kBackupManifestSchemaVersion) {
    return "schemaVersion";
  }
  if (manifest.source_app != kBackupManifestSourceApp) {
    return "sourceApp";
  }
  if (manifest.source_app_version.empty()) {
    return "sourceAppVersion";
  }
  if (manifest.integrity_check != kBackupManifestIntegrityOk) {
    return "integrityCheck";
  }
  if (!is_bare_file_name(manifest.database_file) || !manifest.database_file.ends_with(".sqlite")) {
    return "databaseFile";
  }
  // Catches a manifest that was renamed or put beside another copy: databaseFile "main-1.sqlite"
  // in "main-2.sqlite.json" answers "manifestFile".
  if (!names_this_manifest(manifest.database_file, manifest_file_name)) {
    return "manifestFile";
  }
  return std::nullopt;
}

std::optional<std::string_view> vwb_snapshot_manifest_refusal(const VwbSnapshotManifest& manifest,
                                                              std::string_view manifest_file_name) {
  if (manifest.kind != kVwbSnapshotManifestKind) {
    return "kind";
  }
  // "vwb-backup-7.sqlite" passes, while "main-7.sqlite" lacks the prefix and is refused.
  if (!is_bare_file_name(manifest.database_file) ||
      !manifest.database_file.starts_with(kVwbSnapshotFilePrefix) ||
      !manifest.database_file.ends_with(".sqlite")) {
    return "databaseFile";
  }
  if (!names_this_manifest(manifest.database_file, manifest_file_name)) {
    return "manifestFile";
  }
  return std::nullopt;
}

} // namespace kestrum
