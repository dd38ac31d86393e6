/*
 * Builds reserved-name checks and answers them by folding the name once and comparing it in turn
 * with the bot name, the built-in words, the level names and the block list; the first match ends
 * the test. A null or absent input skips its step, so a partly filled check still works.
 */
#include "accounts/reserved_names.hpp"

#include <algorithm>
#include <string>

#include "documents/open_nap_settings.hpp"
#include "encoding/unicode_case.hpp"

namespace kestrum {

ReservedNameCheck ReservedNameCheck::with_defaults() {
  return ReservedNameCheck{std::nullopt, UserLevelNames::with_defaults(),
                           std::make_shared<SharedText>(std::string(kDefaultLoginImBotName))};
}

ReservedNameCheck
ReservedNameCheck::with_block_list(ReservedNameCheck check, UserIdBlacklist block_list,
                                   std::shared_ptr<const std::atomic<bool>> enabled) {
  check.block_list = ReservedNameBlockList{std::move(block_list), std::move(enabled)};
  return check;
}

bool is_reserved_name(const ReservedNameCheck& check, std::string_view name) {
  const std::string folded = encoding::unicode_lowercase(name);
  if (check.login_im_bot_name != nullptr &&
      encoding::unicode_lowercase(check.login_im_bot_name->get()) == folded) {
    return true;
  }
  // These words are compared as written, so a new entry must be lower case or it can never match.
  if (std::ranges::find(kBuiltInReservedNames, std::string_view(folded)) !=
      kBuiltInReservedNames.end()) {
    return true;
  }
  if (check.level_names != nullptr) {
    for (const std::string& level_name : UserLevelNames::snapshot(*check.level_names)) {
      if (encoding::unicode_lowercase(level_name) == folded) {
        return true;
      }
    }
  }
  // A list without a flag counts as switched off. The list gets the unfolded name because its
  // matches does its own folding.
  if (check.block_list && check.block_list->enabled != nullptr &&
      check.block_list->enabled->load(std::memory_order_relaxed)) {
    return check.block_list->list.matches(name);
  }
  return false;
}

} // namespace kestrum
