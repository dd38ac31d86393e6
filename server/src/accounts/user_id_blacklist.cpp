#include "accounts/user_id_blacklist.hpp"

#include "encoding/unicode_case.hpp"

namespace kestrum {

UserIdBlacklist UserIdBlacklist::with_store(Database store) {
  return UserIdBlacklist(std::move(store));
}

std::vector<std::string> UserIdBlacklist::entries_snapshot() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->entries;
}

void UserIdBlacklist::install_entries(std::vector<std::string> entries) const {
  std::lock_guard lock(cell_->mutex);
  cell_->entries = std::move(entries);
}

bool UserIdBlacklist::matches(std::string_view name) const {
  const std::string folded = encoding::unicode_lowercase(name);
  std::lock_guard lock(cell_->mutex);
  for (const std::string& entry : cell_->entries) {
    if (folded.find(encoding::unicode_lowercase(entry)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace kestrum
