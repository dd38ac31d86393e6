#pragma once

// A directory entry as a linked server publishes a remote user: the nick, the link that
// owns it and that link's slot, and a level; every other field keeps its default, for a
// test to set what it looks at.

#include <cstdint>
#include <string>
#include <utility>

#include "delivery/directory/user_directory.hpp"

namespace kestrum {

inline NetworkUserView remote_entry(std::string name, std::int64_t link_id, std::int32_t slot,
                                    UserLevel level = UserLevel::User) {
  NetworkUserView entry;
  entry.name = std::move(name);
  entry.link_id = link_id;
  entry.link_slot = slot;
  entry.level = level;
  return entry;
}

} // namespace kestrum
