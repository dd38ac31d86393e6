#pragma once

// A local user as the links are told of it in a user record (8013): the preferred
// terminal's figures, this server as the user's origin, the point balance in the tail,
// and the credential in its link form (a registered account's sealed credential opened,
// or the terminal's own login text). The credential is a secret and wipes itself.

#include <cstdint>
#include <optional>

#include "links/frames/link_user_record.hpp"
#include "links/sync/registered_sync_records.hpp"

namespace kestrum {

struct LocalUserRecord {
  LinkUserSyncRecord record;
  LinkCredentialText credential;
};

// None when the credential cannot be had: a registered account without a sealed
// credential, without a cipher, or one that does not open.
[[nodiscard]] std::optional<LocalUserRecord> compose_local_user_record(const OnlineUserView& user,
                                                                       std::int32_t origin);

} // namespace kestrum
