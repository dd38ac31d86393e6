/*
 * Reduces both lists to sets of nick keys and compares the sets, so order, repeats and spellings
 * that share a key make no difference; two empty lists match.
 */
#include "links/sync/collision_cleanup_check.hpp"

#include <set>

namespace kestrum {

bool cleanup_matches_contested(std::span<const std::string> contested,
                               std::span<const CollisionTerminal> terminals) {
  std::set<std::string, std::less<>> wanted;
  for (const std::string& nick : contested) {
    wanted.insert(nick_key(nick));
  }
  std::set<std::string, std::less<>> ended;
  for (const CollisionTerminal& terminal : terminals) {
    ended.insert(nick_key(terminal.username_key));
  }
  return wanted == ended;
}

} // namespace kestrum
