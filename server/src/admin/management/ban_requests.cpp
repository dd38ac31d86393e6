/*
 * Turns the add and unban documents into a checked mask or an error code, without touching any
 * store. Both validators screen the raw parts first and then join them with the same composer, so
 * equal input names the same ban on either path. The add path goes on to check the address form,
 * the mask, the duration and the reason.
 */
#include "admin/management/ban_requests.hpp"

#include "core/plain_token.hpp"
#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "persistence/access/ban_masks.hpp"

namespace kestrum {
namespace {

// The error results are views, so they must point at text that outlives the call, as string
// literals do.
constexpr std::string_view kInvalidTarget = "invalid_ban_target";
constexpr std::uint64_t kShortestDuration = 60;
constexpr std::uint64_t kLongestDuration = 2147483647;

std::string part_or_star(const std::optional<std::string>& part) {
  const std::string_view trimmed = part ? trim_white_space(*part) : std::string_view();
  return trimmed.empty() ? std::string("*") : std::string(trimmed);
}

bool parts_usable(const std::optional<std::string>& user,
                  const std::optional<std::string>& address) {
  // An absent part passes here, since it later becomes a star.
  return !(user && ban_mask_has_forbidden_char(*user)) &&
         !(address && ban_mask_has_forbidden_char(*address));
}

} // namespace

bool ban_mask_has_forbidden_char(std::string_view part) noexcept {
  const std::string_view trimmed = trim_white_space(part);
  // The "!" is refused because compose_ban_target uses it as the separator, and a second one would
  // blur where the user part ends.
  return !has_no_space_or_control(trimmed) ||
         trimmed.find_first_of("!\"") != std::string_view::npos;
}

// User " bob " without an address gives "bob!*". A part that is white space alone counts as empty
// and becomes a star as well.
std::optional<std::string> compose_ban_target(const std::optional<std::string>& user,
                                              const std::optional<std::string>& address) {
  const std::string user_part = part_or_star(user);
  const std::string address_part = part_or_star(address);
  if (user_part == "*" && address_part == "*") {
    return std::nullopt;
  }
  return user_part + "!" + address_part;
}

std::expected<ValidatedBan, std::string_view>
validate_add_ban(const admin_api::AddBanDocument& document) {
  if (!parts_usable(document.username, document.ip_address)) {
    return std::unexpected(kInvalidTarget);
  }
  // The normalized form is used as a test and then dropped, so the mask keeps the address as it
  // was typed, apart from trimming.
  if (document.ip_address && document.ip_address->find(':') != std::string::npos &&
      !normalize_address_mask(trim_white_space(*document.ip_address))) {
    return std::unexpected(kInvalidTarget);
  }
  std::optional<std::string> mask = compose_ban_target(document.username, document.ip_address);
  // The test for a missing mask must come first, because the second half dereferences it.
  if (!mask || !ban_masks_can_match(parse_ban_mask(*mask))) {
    return std::unexpected(kInvalidTarget);
  }
  // An absent duration and 0 both pass through unchanged; 59 is refused and 60 is accepted.
  if (document.duration_secs && *document.duration_secs != 0 &&
      (*document.duration_secs < kShortestDuration || *document.duration_secs > kLongestDuration)) {
    return std::unexpected("invalid_ban_duration");
  }
  if (!encoding::is_printable_utf8(document.reason)) {
    return std::unexpected("invalid_ban_reason");
  }
  return ValidatedBan{std::move(*mask), document.duration_secs,
                      std::string(trim_white_space(document.reason))};
}

std::expected<std::string, std::string_view>
validate_unban(const admin_api::UnbanDocument& document) {
  if (!parts_usable(document.username, document.ip_address)) {
    return std::unexpected(kInvalidTarget);
  }
  std::optional<std::string> mask = compose_ban_target(document.username, document.ip_address);
  if (!mask) {
    return std::unexpected(kInvalidTarget);
  }
  return std::move(*mask);
}

} // namespace kestrum
