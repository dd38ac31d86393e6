#pragma once

// NameInUseProbe: whether a name is already taken on this server, asked by the guild
// before it accepts a relayed user name or a shared-channel rename. A name is taken by
// a local session, by a user known through server links, or by one of the caller's
// extra reserved names.
//
// Built on the stack for one check or one batch; every member is borrowed and must
// outlive the probe. It takes the registry's lock and, after releasing it, the user
// directory's; never both at once. Thread-safe as those services are.

#include <set>
#include <string>
#include <string_view>

#include "delivery/directory/user_directory.hpp"

namespace kestrum {

class SessionRegistry;

struct NameInUseProbe {
  const SessionRegistry& sessions;
  const UserDirectory& directory;
  // Names to treat as taken, compared exactly; may be empty.
  const std::set<std::string, std::less<>>& reserved;

  // `name` is a user name key (the lower-cased nick), as the registry keys its users.
  [[nodiscard]] bool is_name_in_use(std::string_view name) const;
};

} // namespace kestrum
