/*
 * Keeps level names and settings texts behind reader-writer locks. Values go in and out as whole
 * copies, so no reference to guarded data outlives its lock. The factories fill a table before
 * anyone shares it, and set_user_level_names makes later changes.
 */
#include "texts/user_level_names.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace kestrum {

LevelNameSet default_level_names() {
  return {"Leech", "User", "Moderator", "Admin", "Elite", "Console"};
}

std::shared_ptr<UserLevelNames> UserLevelNames::with_defaults() {
  return std::make_shared<UserLevelNames>(default_level_names());
}

std::shared_ptr<UserLevelNames> UserLevelNames::from_names(std::span<const std::string> names) {
  LevelNameSet set = default_level_names();
  const std::size_t used = std::min(names.size(), set.size());
  std::copy_n(names.begin(), used, set.begin());
  return std::make_shared<UserLevelNames>(std::move(set));
}

LevelNameSet UserLevelNames::snapshot(const UserLevelNames& table) {
  std::shared_lock lock(table.mutex_);
  return table.names_;
}

void set_user_level_names(UserLevelNames& target, const UserLevelNames& source) {
  // Since the two locks are never held together, opposite copies on two threads cannot deadlock,
  // and copying a table onto itself works.
  LevelNameSet names = UserLevelNames::snapshot(source); // before taking target's lock
  std::unique_lock lock(target.mutex_);
  target.names_ = std::move(names);
}

std::string user_level_display_name(const UserLevelNames& table, std::size_t level) {
  if (level >= kUserLevelCount) {
    throw std::out_of_range("user level out of range");
  }
  std::shared_lock lock(table.mutex_);
  return table.names_[level];
}

void replace_shared_text(SharedText& cell, std::string text) {
  std::unique_lock lock(cell.mutex_);
  cell.text_ = std::move(text);
}

} // namespace kestrum
