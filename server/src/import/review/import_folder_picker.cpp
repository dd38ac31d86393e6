#include "import/review/import_folder_picker.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "encoding/utf8.hpp"
#include "import/folder/import_folder.hpp"
#include "import/review/vantrel_import_review.hpp"
#include "platform/folder_listing.hpp"

namespace kestrum {

namespace {

// The folder as the listing shows it: lexically normal, no trailing slash but for "/".
std::string shown_folder(std::string_view folder) {
  std::string shown = std::filesystem::path(folder).lexically_normal().string();
  while (shown.size() > 1 && shown.back() == '/') {
    shown.pop_back();
  }
  return shown;
}

ImportFolderError listing_error(const std::error_code& io) {
  ImportFolderError error;
  if (io == std::errc::no_such_file_or_directory) {
    error.kind = ImportFolderError::Kind::SourceFolderMissing;
  } else if (io == std::errc::not_a_directory || io == std::errc::too_many_symbolic_link_levels) {
    error.kind = ImportFolderError::Kind::SourceNotAFolder;
  } else {
    error.kind = ImportFolderError::Kind::SourceUnreadable;
    error.io = io;
  }
  return error;
}

} // namespace

std::expected<std::string, JsonValue> folder_picker_listing(std::string_view folder) {
  if (auto checked = check_import_folder(folder); !checked) {
    return std::unexpected(import_folder_error_document(checked.error()));
  }
  const std::string shown = shown_folder(folder);
  auto listed = list_child_folders(shown, kFolderPickerLimit);
  if (!listed) {
    return std::unexpected(import_folder_error_document(listing_error(listed.error())));
  }
  JsonValue::Array names;
  names.reserve(listed->folders.size());
  for (std::string& name : listed->folders) {
    // A name the page could not send back is of no use to it.
    if (encoding::is_valid_utf8(name)) {
      names.emplace_back(std::move(name));
    }
  }
  const std::filesystem::path path(shown);
  JsonValue parent;
  if (path != path.root_path()) {
    parent = JsonValue(path.parent_path().string());
  }
  const JsonValue document(JsonValue::Object{
      {"folder", JsonValue(shown)},
      {"folders", JsonValue(std::move(names))},
      {"parent", std::move(parent)},
      {"truncated", JsonValue(listed->truncated)},
  });
  return document.to_json_text();
}

} // namespace kestrum
