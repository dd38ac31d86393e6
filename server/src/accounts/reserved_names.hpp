#pragma once

// The one reserved-name test, used by login, registration, commands, links, import and
// settings: a user name that is reserved cannot be registered or used.
//
// A name is reserved when, folded with the full Unicode lower-case mapping (no other
// normalisation, no trimming), it
//   1. equals the folded login IM bot name, or
//   2. equals one of the 16 built-in service and role words (kBuiltInReservedNames), or
//   3. equals one of the six folded user-level display names, or
//   4. contains a folded fragment of the user-id block list, when the check holds a
//      block list and its enabled flag is set.
// Steps 1 to 3 are exact matches; only step 4 matches parts of names.
//
// Every input is a shared handle, so settings changes are seen by the next test without
// rebuilding the check. A ReservedNameCheck is a small value; copies share the inputs.
// Thread-safe.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "accounts/user_id_blacklist.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {

inline constexpr std::array<std::string_view, 16> kBuiltInReservedNames = {
    "operserv", "chanserv", "operator",      "nickserv", "msgserv", "leech",   "user", "moderator",
    "mod",      "admin",    "administrator", "elite",    "server",  "channel", "root", "console"};

struct ReservedNameBlockList {
  UserIdBlacklist list;
  std::shared_ptr<const std::atomic<bool>> enabled;
};

struct ReservedNameCheck {
  std::optional<ReservedNameBlockList> block_list;
  std::shared_ptr<UserLevelNames> level_names;
  std::shared_ptr<SharedText> login_im_bot_name;

  // No block list, a new default level-name table and the bot name "LoginIMBot".
  [[nodiscard]] static ReservedNameCheck with_defaults();
  // `check` with its block-list part replaced.
  [[nodiscard]] static ReservedNameCheck
  with_block_list(ReservedNameCheck check, UserIdBlacklist block_list,
                  std::shared_ptr<const std::atomic<bool>> enabled);
};

[[nodiscard]] bool is_reserved_name(const ReservedNameCheck& check, std::string_view name);

} // namespace kestrum
