/*
 * Checks batches of user actions and turns an accepted document into a request the routes can run,
 * then helps write the answer. The online and registered validators share the size check and the
 * check of level and reason, and differ in which actions may carry a reason. Names or ids are
 * moved out of the document once every check has passed. An empty optional means the whole batch
 * is refused, with no hint of which field caused it.
 */
#include "admin/management/user_action_requests.hpp"

#include <algorithm>

#include "admin/management/ban_requests.hpp"
#include "core/plain_token.hpp"
#include "core/text_trim.hpp"
#include "core/user_level.hpp"
#include "encoding/utf8.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

// Console is the server's own level: no operator gives it.
constexpr std::uint8_t kHighestGivenLevel = user_level_number(UserLevel::Elite);

template <typename Items>
bool batch_size_fits(const Items& items) {
  return !items.empty() && items.size() <= kMostNamesPerAction;
}

// The level and the reason of a batch, or none when either refuses it.
struct ActionExtras {
  std::uint8_t level = 0;
  std::string reason;
};

std::optional<ActionExtras> validate_extras(bool set_level, bool with_reason,
                                            const std::optional<std::uint8_t>& level,
                                            const std::optional<std::string>& reason) {
  // The inequality refuses both mismatches: setLevel without a level, and a level given with
  // another action. So setLevel with 4 passes and with 5 fails, while a delete with level 0 fails
  // because the field is present at all.
  if (set_level != level.has_value() || (level && *level > kHighestGivenLevel)) {
    return std::nullopt;
  }
  std::optional<std::string> checked = validate_action_reason(with_reason, reason);
  if (!checked) {
    return std::nullopt;
  }
  // The 0 stands in for actions without a level; act_on_account reads the level for SetLevel
  // alone.
  return ActionExtras{level.value_or(0), std::move(*checked)};
}

} // namespace

bool is_valid_action_name(std::string_view name) noexcept {
  // These characters have a role in text built from names: a space separates command words, as in
  // "alice 3", and "!" divides the two halves of a ban mask, as in "alice!*".
  return !name.empty() && has_no_space_or_control(name) &&
         name.find_first_of("!\"") == std::string_view::npos;
}

std::optional<std::string> validate_action_reason(bool with_reason,
                                                  const std::optional<std::string>& reason) {
  if (!reason) {
    return std::string();
  }
  // A reason that is present but not allowed refuses the request even when it is empty. The
  // printable check runs before trimming, so a trailing newline is a refusal and is not quietly
  // cut off.
  if (!with_reason || !encoding::is_printable_utf8(*reason)) {
    return std::nullopt;
  }
  return std::string(trim_white_space(*reason));
}

std::optional<OnlineActionRequest>
validate_online_action(admin_api::OnlineUserActionDocument document) {
  if (!batch_size_fits(document.names) ||
      !std::all_of(document.names.begin(), document.names.end(),
                   [](const std::string& name) { return is_valid_action_name(name); })) {
    return std::nullopt;
  }
  // The bans keep their reason, and a disconnect kills with it.
  const bool with_reason = document.action == OnlineUserAction::IdBan ||
                           document.action == OnlineUserAction::IpBan ||
                           document.action == OnlineUserAction::Disconnect;
  std::optional<ActionExtras> extras = validate_extras(
      document.action == OnlineUserAction::SetLevel, with_reason, document.level, document.reason);
  if (!extras) {
    return std::nullopt;
  }
  return OnlineActionRequest{document.action, std::move(document.names), extras->level,
                             std::move(extras->reason)};
}

std::optional<RegisteredActionRequest>
validate_registered_action(admin_api::RegisteredUserActionDocument document) {
  if (!batch_size_fits(document.ids)) {
    return std::nullopt;
  }
  // Unlike an online disconnect, deleting an account takes no reason, so the two bans are the
  // whole list here.
  const bool ban = document.action == RegisteredUserAction::IdBan ||
                   document.action == RegisteredUserAction::IpBan;
  std::optional<ActionExtras> extras = validate_extras(
      document.action == RegisteredUserAction::SetLevel, ban, document.level, document.reason);
  if (!extras) {
    return std::nullopt;
  }
  return RegisteredActionRequest{document.action, std::move(document.ids), extras->level,
                                 std::move(extras->reason)};
}

void append_action_result(std::string& body, std::size_t index, std::string_view key,
                          std::string_view value, ManagementOutcome outcome) {
  // The comma goes before each entry but the first, so entries must be appended in order starting
  // at index 0. The caller writes the surrounding brackets.
  if (index > 0) {
    body.push_back(',');
  }
  body.push_back('{');
  append_json_string(body, key);
  body.push_back(':');
  append_json_string(body, value);
  body += R"(,"result":)";
  append_json_string(body, outcome_result_word(outcome));
  body.push_back('}');
}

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
