#include "import/review/vantrel_import_status.hpp"

#include <filesystem>
#include <utility>

#include "core/text_trim.hpp"

namespace kestrum {

using admin_api::ImportJobPhase;
using admin_api::ImportJobState;

bool VantrelImportStatus::busy() const noexcept {
  return job.state == ImportJobPhase::Hashing || job.state == ImportJobPhase::Writing ||
         job.state == ImportJobPhase::Restarting;
}

std::vector<admin_api::ImportFileEntry> VantrelImportStatus::file_entries() const {
  std::vector<admin_api::ImportFileEntry> entries;
  entries.reserve(files.size());
  for (const auto& [name, bytes] : files) {
    entries.push_back({name, bytes.size()});
  }
  return entries;
}

void set_import_job_state(VantrelImportStatus& status, ImportJobState state) {
  ImportJobState old;
  {
    const std::lock_guard lock(status.mutex);
    old = std::exchange(status.job, std::move(state));
  }
}

ImportJobState hashing_state(std::uint64_t done, std::uint64_t total) {
  ImportJobState state;
  state.state = ImportJobPhase::Hashing;
  state.done = done;
  state.total = total;
  return state;
}

ImportJobState plain_job_state(ImportJobPhase phase) {
  ImportJobState state;
  state.state = phase;
  return state;
}

ImportJobState failed_job_state(JsonValue error) {
  ImportJobState state;
  state.state = ImportJobPhase::Failed;
  state.error = std::move(error);
  return state;
}

bool same_import_folder(std::string_view left, std::string_view right) {
  const std::filesystem::path a{std::string(left)};
  const std::filesystem::path b{std::string(right)};
  auto next_a = a.begin();
  auto next_b = b.begin();
  // Empty components come from repeated or trailing separators.
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) {
      ++it;
    }
  };
  while (true) {
    skip_empty(next_a, a.end());
    skip_empty(next_b, b.end());
    if (next_a == a.end() || next_b == b.end()) {
      return next_a == a.end() && next_b == b.end();
    }
    if (*next_a != *next_b) {
      return false;
    }
    ++next_a;
    ++next_b;
  }
}

namespace {

struct FolderComponents {
  bool rooted = false;
  std::vector<std::string_view> parts;

  friend bool operator==(const FolderComponents&, const FolderComponents&) = default;
};

FolderComponents folder_components(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  FolderComponents components;
  components.rooted = !path.empty() && separator(path.front());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end])) {
      ++end;
    }
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      components.parts.push_back(part);
    }
    start = end + 1;
  }
  return components;
}

} // namespace

bool same_apply_folder(std::string_view requested, std::string_view stored) {
  return folder_components(trim_white_space(requested)) == folder_components(stored);
}

} // namespace kestrum
