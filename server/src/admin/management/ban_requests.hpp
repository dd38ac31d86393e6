#pragma once

// The checks of the ban routes, before anything is stored.
//
// A mask part (user name or address) is trimmed of Unicode white space; it holds a
// forbidden character when what remains has a white-space or control character
// (U+0000..U+001F, U+007F..U+009F), a "!" or a double quote, or is not UTF-8. The mask
// is the user part, "!" and the address part, an absent or empty part being "*"; both
// "*" is no mask.
//
// validate_add_ban, the first failure deciding: a part with a forbidden character, or
// an address with ":" that is no IPv6 address or prefix (normalize_address_mask), no
// mask, or one no user name or address could match (ban_masks_can_match: a part over
// 50 bytes): "invalid_ban_target"; a duration other than 0 and 60..2147483647:
// "invalid_ban_duration"; a control character in the untrimmed reason:
// "invalid_ban_reason". The result keeps the duration as given and the reason trimmed.
//
// validate_unban composes the unban's mask with the same character check on its parts
// ("invalid_ban_target"), so that the ban the route looks up and the one the unban
// command removes are named by the same text. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/admin_api/management_documents.hpp"

namespace kestrum {

struct ValidatedBan {
  std::string mask;
  std::optional<std::uint64_t> duration_secs;
  std::string reason;

  friend bool operator==(const ValidatedBan&, const ValidatedBan&) = default;
};

[[nodiscard]] bool ban_mask_has_forbidden_char(std::string_view part) noexcept;

// The mask of the two parts, or none when both are "*".
[[nodiscard]] std::optional<std::string>
compose_ban_target(const std::optional<std::string>& user,
                   const std::optional<std::string>& address);

[[nodiscard]] std::expected<ValidatedBan, std::string_view>
validate_add_ban(const admin_api::AddBanDocument& document);

[[nodiscard]] std::expected<std::string, std::string_view>
validate_unban(const admin_api::UnbanDocument& document);

} // namespace kestrum
