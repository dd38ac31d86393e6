#include "import/review/vantrel_import_review.hpp"

#include <array>
#include <utility>

#include <openssl/crypto.h>

#include "encoding/unicode_case.hpp"
#include "import/errors/vantrel_import_document.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/passwords/password_hash.hpp"

namespace kestrum {
namespace {

using FolderKind = ImportFolderError::Kind;

std::string_view folder_error_code(FolderKind kind) noexcept {
  switch (kind) {
  case FolderKind::SourcePathRejected:
    return "invalid-folder-path";
  case FolderKind::SourceFolderMissing:
    return "folder-not-found";
  case FolderKind::SourceNotAFolder:
    return "not-a-folder";
  case FolderKind::SourceUnreadable:
    return "folder-unreadable";
  case FolderKind::FileRejected:
    return "unexpected-file";
  case FolderKind::FileTooLarge:
    return "file-too-large";
  case FolderKind::FileUnreadable:
    return "unreadable";
  case FolderKind::DuplicateFile:
    return "ambiguous-file";
  }
  return "unreadable";
}

// The target each family file stands for, in target order.
constexpr std::array<std::pair<std::string_view, ImportTarget>, 5> kTargetFiles{{
    {"config", ImportTarget::Settings},
    {"users", ImportTarget::Users},
    {"bans", ImportTarget::Bans},
    {"channels", ImportTarget::Channels},
    {"servers", ImportTarget::Links},
}};

JsonValue scanned_channels_value(const ImportChannelDefinitions& definitions) {
  JsonValue::Array channels;
  channels.reserve(definitions.channels.size());
  for (const auto& channel : definitions.channels) {
    channels.push_back(to_json_value(
        ScannedChannel{channel.name, channel.topic, channel.member_limit, channel.level}));
  }
  return JsonValue::Object{
      {"channels", std::move(channels)},
      {"layout", definitions.layout ? JsonValue(layout_word(*definitions.layout)) : JsonValue()},
  };
}

std::vector<std::uint8_t> owned_bytes(std::string_view view) {
  return {view.begin(), view.end()};
}

} // namespace

void wipe_reviewed_files(ReviewedFiles& files) noexcept {
  for (auto& [name, bytes] : files) {
    if (!bytes.empty()) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  }
  files.clear();
}

JsonValue import_route_error(std::string_view code, JsonValue::Object members) {
  members["error"] = JsonValue(code);
  return JsonValue(std::move(members));
}

JsonValue import_folder_error_document(const ImportFolderError& error) {
  JsonValue::Object members{{"message", JsonValue(error_text(error))}};
  if (!error.name.empty()) {
    members["file"] = JsonValue(error.name);
  }
  return import_route_error(folder_error_code(error.kind), std::move(members));
}

std::expected<ImportChannelDefinitions, ChannelIssue>
read_import_channel_definitions(std::string_view text) {
  auto read = import_vantrel_channels(text, {});
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return ImportChannelDefinitions{read->layout, std::move(read->channels)};
}

JsonValue channel_issue_document(const ChannelIssue& issue) {
  JsonValue::Object members{{"file", JsonValue(issue.file)},
                            {"line", JsonValue(issue.line)},
                            {"reason", JsonValue(issue_code(issue.kind))},
                            {"message", JsonValue(issue_debug(issue))}};
  if (issue.kind == ChannelIssue::Kind::InvalidValue) {
    members["field"] = JsonValue(field_name(issue.field));
  }
  return import_route_error("channels", std::move(members));
}

std::expected<VantrelFolderScan, JsonValue> scan_vantrel_folder_files(std::string_view folder) {
  auto inventory = inventory_import_folder(folder);
  if (!inventory) {
    return std::unexpected(import_folder_error_document(inventory.error()));
  }
  VantrelFolderScan scan{std::move(*inventory), JsonValue(), JsonValue()};
  const auto channels = scan.inventory.find("channels");
  if (channels == scan.inventory.end()) {
    return scan;
  }
  auto bytes = read_import_file(folder, channels->second.file_name);
  if (!bytes) {
    scan.channels_error = import_folder_error_document(bytes.error());
    return scan;
  }
  auto definitions = read_import_channel_definitions(bytes->view());
  if (!definitions) {
    scan.channels_error = channel_issue_document(definitions.error());
  } else {
    scan.channels = scanned_channels_value(*definitions);
  }
  return scan;
}

std::string vantrel_scan_document_text(std::string_view folder, const VantrelFolderScan& scan) {
  std::string out = "{\"folder\":";
  append_json_string(out, folder);
  out += ",\"files\":[";
  bool first = true;
  for (const auto& [key, entry] : scan.inventory) {
    out += first ? "" : ",";
    first = false;
    out += "{\"name\":";
    append_json_string(out, key);
    out += ",\"size\":" + std::to_string(entry.size) + "}";
  }
  out += "],\"targets\":[";
  first = true;
  for (const auto& [file, target] : kTargetFiles) {
    if (scan.inventory.contains(file)) {
      out += first ? "" : ",";
      first = false;
      append_json_string(out, JsonCodec<ImportTarget>::word(target));
    }
  }
  out += "],\"channels\":";
  scan.channels.append_json_text(out);
  out += ",\"channelsError\":";
  scan.channels_error.append_json_text(out);
  out += "}";
  return out;
}

ImportReplacements import_replacements(const VantrelImportSelection& selection) {
  ImportReplacements replacements;
  if (selection.users) {
    replacements.accounts = selection.users->existing;
  }
  replacements.bans = selection.replaced_bans;
  replacements.links = selection.replaced_links;
  if (selection.channels) {
    replacements.channels = selection.channels->merge.replaced;
  }
  return replacements;
}

VantrelImportReport vantrel_preview_report(const VantrelImportSelection& selection) {
  VantrelImportReport report;
  report.targets.assign(selection.targets.begin(), selection.targets.end());
  report.restart_required = import_needs_restart(selection.targets);
  if (selection.settings) {
    report.settings = SettingsImportSummary{selection.settings->overwritten,
                                            selection.settings->channels_to_create,
                                            selection.settings->warnings};
  }
  if (selection.users) {
    const UserSelection& users = *selection.users;
    UsersImportSummary summary;
    if (selection.source.layout) {
      summary.layout = std::string(layout_word(*selection.source.layout));
    }
    summary.imported = users.selected.size();
    // An earlier server stored an account without a password as the legacy form of the
    // empty one; imported as it is, its next login claims it.
    const std::string empty_password = encode_legacy_password("");
    for (const auto index : users.selected) {
      const VantrelUserRecord& user = selection.source.users[index];
      const auto existing = users.existing.find(encoding::unicode_lowercase(user.name));
      if (existing != users.existing.end()) {
        summary.overwritten.push_back(
            {existing->second.name, user.name, existing->second.level, user.level});
      } else {
        ++summary.added;
      }
      if (!user.password) {
        summary.password_reissue.push_back(user.name);
      } else if (user.password->view() == empty_password) {
        ++summary.claimable;
      }
    }
    for (const auto& entry : users.not_imported) {
      summary.not_imported.push_back({entry.line, entry.name, entry.reason});
    }
    summary.cleared_leech_activity = users.cleared_leech_lines.size();
    report.users = std::move(summary);
  }
  const auto records = [](const std::vector<std::string>& keys,
                          const std::vector<std::string>& replaced) {
    RecordsImportSummary summary;
    summary.imported = keys.size();
    summary.overwritten = replaced;
    summary.added = keys.size() >= replaced.size() ? keys.size() - replaced.size() : 0;
    return summary;
  };
  if (selection.targets.contains(ImportTarget::Bans)) {
    report.bans = records(selection.ban_keys, selection.replaced_bans);
    const auto& readout = selection.source.bans;
    report.bans->skipped = readout.expired_lines.size() + readout.duplicate_lines.size();
  }
  if (selection.channels) {
    const ImportChannelPlan& channels = *selection.channels;
    ChannelsImportSummary summary;
    if (channels.layout) {
      summary.layout = std::string(layout_word(*channels.layout));
    }
    summary.imported = channels.planned.size();
    summary.overwritten = channels.merge.replaced;
    summary.added = channels.planned.size() - channels.merge.replaced.size();
    summary.unused_motd_files = channels.unused_motd_files;
    report.channels = std::move(summary);
  }
  if (selection.targets.contains(ImportTarget::Links)) {
    report.links = records(selection.link_keys, selection.replaced_links);
  }
  return report;
}

std::expected<VantrelBuiltPreview, JsonValue>
build_vantrel_preview(const VantrelPreviewInput& input, const Database& database, std::int64_t now) {
  if (input.targets.empty()) {
    return std::unexpected(import_route_error("no-target"));
  }
  if (input.channels && !input.targets.contains(ImportTarget::Channels)) {
    return std::unexpected(import_route_error("channel-selection-without-target"));
  }
  std::set<ImportFamily> families{ImportFamily::Config, ImportFamily::Users, ImportFamily::Servers,
                                  ImportFamily::Bans};
  if (input.targets.contains(ImportTarget::Channels)) {
    families.insert(ImportFamily::Channels);
  }
  for (const std::string_view required : {"users", "config", "servers"}) {
    if (!input.inventory.contains(required)) {
      return std::unexpected(
          import_route_error("missing-file", {{"file", JsonValue(required)}}));
    }
  }
  if (input.targets.contains(ImportTarget::Bans) && !input.inventory.contains("bans")) {
    return std::unexpected(import_route_error("missing-file", {{"file", JsonValue("bans")}}));
  }
  if (input.targets.contains(ImportTarget::Channels) && !input.inventory.contains("channels")) {
    return std::unexpected(import_route_error("missing-file", {{"file", JsonValue("channels")}}));
  }
  // Only the message files of the chosen channels are read: one of another channel that
  // does not read does not stop the import of the others.
  std::optional<std::set<std::string, std::less<>>> chosen_channels;
  if (input.channels) {
    chosen_channels.emplace(input.channels->begin(), input.channels->end());
  }
  auto read = read_selected_import_files(input.folder, input.inventory, families, chosen_channels);
  if (!read) {
    return std::unexpected(import_folder_error_document(read.error()));
  }
  VantrelBuiltPreview built;
  std::uint64_t total = 0;
  for (const auto& [key, bytes] : *read) {
    total += bytes.size();
    if (total > kReviewedFilesLimit) {
      wipe_reviewed_files(built.files);
      return std::unexpected(import_route_error(
          "file-too-large", {{"file", JsonValue(key)}, {"limit", JsonValue(kReviewedFilesLimit)}}));
    }
    built.files.emplace(key, owned_bytes(bytes.view()));
  }
  auto selection = select_vantrel_import(built.files, input.targets, database, now, input.channels);
  if (!selection) {
    wipe_reviewed_files(built.files);
    return std::unexpected(import_error_document(selection.error()));
  }
  built.fingerprint = build_import_fingerprint(*selection);
  built.replacements = import_replacements(*selection);
  built.preview = to_json_value(vantrel_preview_report(*selection));
  wipe_reviewed_files(selection->files);
  return built;
}

} // namespace kestrum
