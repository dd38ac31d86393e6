/*
 * Checks an online user action before it is run and words the reason of an address ban.
 * validate_online_action consumes the parsed document, applies the name, level and reason checks
 * in that order, and moves what passed into one request, so a single bad part refuses the whole
 * document.
 */
#include "admin/management/online_user_requests.hpp"

#include <algorithm>

#include "admin/management/ban_requests.hpp"
#include "core/plain_token.hpp"
#include "core/text_trim.hpp"

namespace kestrum {
namespace {

constexpr std::uint8_t kHighestGivenLevel = 4; // Elite; Console is the server's own

} // namespace

// A "!" is refused because act_on joins the name into a mask such as "bob!*", where that sign ends
// the name.
bool is_valid_action_name(std::string_view name) noexcept {
  return !name.empty() && has_no_space_or_control(name) &&
         name.find_first_of("!\"") == std::string_view::npos;
}

// No value means refused, an empty string means accepted without a reason. A reason sent with an
// action that is no ban is refused, even an empty one.
std::optional<std::string> validate_action_reason(bool ban,
                                                  const std::optional<std::string>& reason) {
  if (!reason) {
    return std::string();
  }
  if (!ban || has_control_character(*reason)) {
    return std::nullopt;
  }
  return std::string(trim_white_space(*reason));
}

std::optional<OnlineActionRequest>
validate_online_action(admin_api::OnlineUserActionDocument document) {
  if (document.names.empty() || document.names.size() > kMostNamesPerAction ||
      !std::all_of(document.names.begin(), document.names.end(),
                   [](const std::string& name) { return is_valid_action_name(name); })) {
    return std::nullopt;
  }
  const bool set_level = document.action == OnlineUserAction::SetLevel;
  // SetLevel must carry a level and other actions must not, so value_or(0) below yields 0 just for
  // actions without one.
  if (set_level != document.level.has_value() ||
      (document.level && *document.level > kHighestGivenLevel)) {
    return std::nullopt;
  }
  const bool ban =
      document.action == OnlineUserAction::IdBan || document.action == OnlineUserAction::IpBan;
  std::optional<std::string> reason = validate_action_reason(ban, document.reason);
  if (!reason) {
    return std::nullopt;
  }
  return OnlineActionRequest{document.action, std::move(document.names), document.level.value_or(0),
                             std::move(*reason)};
}

// "bob" with "spam" gives "bob: spam"; with an empty reason it gives "bob:".
std::string address_ban_reason(std::string_view name, std::string_view reason) {
  std::string text(name);
  text += ':';
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

} // namespace kestrum
