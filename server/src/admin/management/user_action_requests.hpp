#pragma once

// The checks of a batch of user actions, all made before any user is touched: 1 to 500
// names (online users) or account ids (registered ones), each name a valid action name
// (not empty; no white space, no control character U+0000..U+001F or U+007F..U+009F, no
// "!", no double quote; not trimmed); `level` given, and at most 4, exactly for
// "setLevel"; `reason` only for "idBan", "ipBan" and (online users) "disconnect", without
// control characters, used trimmed (absent: ""). Any fault refuses the whole request. And
// the answer's entries. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/management/management_outcome.hpp"
#include "documents/admin_api/management_documents.hpp"

namespace kestrum {

inline constexpr std::size_t kMostNamesPerAction = 500;

struct OnlineActionRequest {
  OnlineUserAction action = OnlineUserAction::Disconnect;
  std::vector<std::string> names;
  std::uint8_t level = 0;
  std::string reason;
};

struct RegisteredActionRequest {
  RegisteredUserAction action = RegisteredUserAction::Delete;
  std::vector<Uuid> ids;
  std::uint8_t level = 0;
  std::string reason;
};

[[nodiscard]] bool is_valid_action_name(std::string_view name) noexcept;

// The reason to use, or none when the reason refuses the request.
[[nodiscard]] std::optional<std::string>
validate_action_reason(bool with_reason, const std::optional<std::string>& reason);

[[nodiscard]] std::optional<OnlineActionRequest>
validate_online_action(admin_api::OnlineUserActionDocument document);
[[nodiscard]] std::optional<RegisteredActionRequest>
validate_registered_action(admin_api::RegisteredUserActionDocument document);

// Appends the `index`th entry {"<key>": value, "result": word} of a batch's results.
void append_action_result(std::string& body, std::size_t index, std::string_view key,
                          std::string_view value, ManagementOutcome outcome);

// The reason of a ban on a user's address: "<name>: <reason>", or "<name>:" without one.
[[nodiscard]] std::string address_ban_reason(std::string_view name, std::string_view reason);

} // namespace kestrum
