/*
 * Turns a settings snapshot and the requester's view into listing lines, then into frames. Each
 * key is offered in turn to the chat, transfer, points, login and backup functions; the first that
 * recognises it supplies the value, and an empty optional passes it on. What applies to the
 * requester is first reduced to a few flags, which the first four groups consult to choose between
 * the real figure and the exempt mark. The reply builder collects all lines before it packs them,
 * since the closing frame carries their number. No state is kept between calls.
 */
#include "login/extension_settings/xkp_settings_reply.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame_encode_failure.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/extension/setting_text.hpp"
#include "protocol/extension/xkp_settings_keys.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::SettingMark;
using protocol::SettingValue;

namespace {

// The reconnect cooldown's period is fixed.
constexpr std::uint64_t kReconnectCooldownSeconds = 60;

// The order here is the order of the default listing. The value functions compare against their
// own literals and not this table, so a new key needs both: listed only here it reads "unknown",
// handled only there it is answered just when a client names it.
constexpr std::array<std::string_view, 43> kXkpDefaultSettingsKeys = {
    "chat.flood.enabled",
    "chat.flood.applies",
    "chat.flood.window_seconds",
    "chat.flood.same_count",
    "chat.flood.total_count",
    "chat.flood.mute_minutes",
    "chat.im.max_bytes",
    "chat.msgserv.enabled",
    "search.rate.per_minute",
    "search.browse.max_results",
    "transfer.request_limit.enabled",
    "transfer.request_limit.window_minutes",
    "transfer.request_limit.count",
    "transfer.request_limit.block_minutes",
    "transfer.request_limit.method",
    "transfer.request_limit.ban_minutes",
    "transfer.share.max_files",
    "transfer.min_share.disconnect_files",
    "transfer.min_share.disconnect_bytes",
    "transfer.min_share.disconnect_combination",
    "transfer.min_share.leech_files",
    "transfer.min_share.leech_bytes",
    "transfer.min_share.leech_combination",
    "transfer.min_share.grace_seconds",
    "points.enabled",
    "points.initial",
    "points.chat_credit",
    "points.search_cost",
    "points.requester_cost",
    "points.sharer_reward",
    "login.consent.required",
    "login.consent.block_transfer",
    "login.consent.block_chat",
    "login.multi_login.enabled",
    "login.ip.max_connections",
    "login.reconnect_cooldown.enabled",
    "login.reconnect_cooldown.period_seconds",
    "vwb.enabled",
    "vwb.expiry_days",
    "vwb.server_storage.enabled",
    "vwb.total_capacity",
    "vwb.total_used",
    "vwb.participants",
};

// The listing's value forms (protocol/extension/setting_text.hpp): a switch as a small number, a
// quantity as a number (written no higher than the signed 64-bit maximum), a word, or a
// mark.
SettingValue flag_value(bool on) { return static_cast<std::uint8_t>(on ? 1 : 0); }

// Clamps before the cast, because a larger value would turn negative: 9223372036854775808 is
// written as 9223372036854775807.
SettingValue number_value(std::uint64_t value) {
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMaxSigned));
}

// Point figures are already signed 64-bit, so they need no clamp and keep a minus sign.
SettingValue signed_value(std::int64_t value) { return value; }

// Copies the word, so the value does not depend on the view's storage.
SettingValue word_value(std::string_view word) { return std::string(word); }

SettingValue exempt() { return SettingMark::Exempt; }

// The choice rests on `applies` alone: a zero that applies is still written as 0, not as exempt.
SettingValue exempt_unless(bool applies, std::uint64_t value) {
  return applies ? number_value(value) : exempt();
}

std::string_view combination_word(MinShareCombination combination) {
  return combination == MinShareCombination::And ? "and" : "or";
}

// The switch has no default, so a compiler can warn when a new method is added; Block and any
// unlisted value share the final return.
std::string_view block_method_word(TransferRequestBlockMethod method) {
  switch (method) {
  case TransferRequestBlockMethod::Leech:
    return "leech";
  case TransferRequestBlockMethod::Ban:
    return "ban";
  case TransferRequestBlockMethod::Block:
    break;
  }
  return "block";
}

// Converts the configured duration to minutes by way of seconds: 3 hours give 3 * 3600 / 60 = 180,
// 2 days give 2880, and any other unit counts as minutes and comes out unchanged. The duration is
// widened first so the product is formed in 64 bits.
std::uint64_t block_minutes(const TransferRequestLimit& limit) {
  std::uint64_t unit_seconds = 60;
  if (limit.block_unit == TransferRequestBlockUnit::Hours) {
    unit_seconds = 3600;
  } else if (limit.block_unit == TransferRequestBlockUnit::Days) {
    unit_seconds = 86400;
  }
  return std::uint64_t{limit.block_duration} * unit_seconds / 60;
}

// The facts about the requester that decide what applies to it.
struct XkpRequesterRules {
  bool below_moderator = false;
  // Set from the view's `has_friend_key`, which is true when the session has an account.
  bool registered = false;
  bool restricted = false; // below Moderator and not a friend
  // True up to and including Admin; only higher levels escape the browse limit.
  bool up_to_admin = false;
  bool local_network = false;
};

// Friendship lifts `restricted` but not `below_moderator`. A friend at User level therefore stays
// under the chat flood limits while the transfer request and minimum-share limits read exempt.
XkpRequesterRules rules_of(const XkpSettingsView& requester) {
  XkpRequesterRules rules;
  const UserLevel level = saturated_user_level(requester.level);
  rules.below_moderator = !is_moderator_or_above(level);
  rules.registered = requester.has_friend_key;
  rules.restricted = rules.below_moderator && !requester.is_friend;
  rules.up_to_admin = !outranks(level, UserLevel::Admin);
  rules.local_network = requester.is_local_network;
  return rules;
}

// An empty result means the key belongs to another group, not that the setting is missing. The
// search keys are answered here too.
std::optional<SettingValue> chat_value(std::string_view key, const ExtensionSettingsSnapshot& s,
                                      const XkpRequesterRules& r) {
  // The switch shows the server's setting and `applies` the requester's case: with flood control
  // on, a Moderator reads enabled 1, applies 0 and exempt for the four figures.
  const bool applies = s.chat_flood.enabled && r.below_moderator;
  if (key == "chat.flood.enabled") {
    return flag_value(s.chat_flood.enabled);
  }
  if (key == "chat.flood.applies") {
    return flag_value(applies);
  }
  if (key == "chat.flood.window_seconds") {
    return exempt_unless(applies, s.chat_flood.window_seconds);
  }
  if (key == "chat.flood.same_count") {
    return exempt_unless(applies, s.chat_flood.same_message_count);
  }
  if (key == "chat.flood.total_count") {
    return exempt_unless(applies, s.chat_flood.total_message_count);
  }
  if (key == "chat.flood.mute_minutes") {
    return exempt_unless(applies, s.chat_flood.mute_minutes);
  }
  if (key == "chat.im.max_bytes") {
    return number_value(s.im_max_bytes);
  }
  if (key == "chat.msgserv.enabled") {
    return flag_value(s.msgserv_enabled);
  }
  if (key == "search.rate.per_minute") {
    return number_value(s.search_rate_per_minute);
  }
  if (key == "search.browse.max_results") {
    // Unlimited browsing is written as 0, whatever maximum is stored beside it.
    return exempt_unless(r.up_to_admin, s.browse_unlimited ? 0 : s.browse_max_results);
  }
  return std::nullopt;
}

std::optional<SettingValue> transfer_value(std::string_view key, const ExtensionSettingsSnapshot& s,
                                          const XkpRequesterRules& r) {
  const TransferRequestLimit& limit = s.transfer_request_limit;
  // Both halves are needed: a switched-off limit reads exempt for everyone, a switched-on one
  // still does for moderators and friends.
  const bool limited = limit.enabled && r.restricted;
  if (key == "transfer.request_limit.enabled") {
    return flag_value(limit.enabled);
  }
  if (key == "transfer.request_limit.window_minutes") {
    return exempt_unless(limited, limit.window_minutes);
  }
  if (key == "transfer.request_limit.count") {
    return exempt_unless(limited, limit.count);
  }
  if (key == "transfer.request_limit.block_minutes") {
    return exempt_unless(limited, block_minutes(limit));
  }
  if (key == "transfer.request_limit.method") {
    return limited ? word_value(block_method_word(limit.block_method)) : exempt();
  }
  if (key == "transfer.request_limit.ban_minutes") {
    // The ban length matters only when the method is Ban. With Leech, a limited user gets a number
    // for `block_minutes` but exempt here.
    return exempt_unless(limited && limit.block_method == TransferRequestBlockMethod::Ban,
                         limit.ban_minutes);
  }
  if (key == "transfer.share.max_files") {
    // Shown to every requester; an unset maximum reads 0.
    return number_value(s.share_max_files.value_or(0));
  }
  // The minimum-share rules have no switch of their own, so an unset threshold reads 0 for a
  // restricted user, not exempt.
  const bool min_share = r.restricted;
  if (key == "transfer.min_share.disconnect_files") {
    return exempt_unless(min_share, s.min_share_disconnect_files.value_or(0));
  }
  if (key == "transfer.min_share.disconnect_bytes") {
    return exempt_unless(min_share, s.min_share_disconnect_bytes.value_or(0));
  }
  if (key == "transfer.min_share.disconnect_combination") {
    return min_share ? word_value(combination_word(s.min_share_disconnect_combination)) : exempt();
  }
  if (key == "transfer.min_share.leech_files") {
    return exempt_unless(min_share, s.min_share_leech_files.value_or(0));
  }
  if (key == "transfer.min_share.leech_bytes") {
    return exempt_unless(min_share, s.min_share_leech_bytes.value_or(0));
  }
  if (key == "transfer.min_share.leech_combination") {
    return min_share ? word_value(combination_word(s.min_share_leech_combination)) : exempt();
  }
  if (key == "transfer.min_share.grace_seconds") {
    // The grace period means something only if some threshold can be missed. Unset and 0 both
    // count as no threshold; a single nonzero one, say 50 leech files, is enough to show it.
    const bool any_threshold =
        s.min_share_disconnect_files.value_or(0) != 0 || s.min_share_disconnect_bytes.value_or(0) != 0 ||
        s.min_share_leech_files.value_or(0) != 0 || s.min_share_leech_bytes.value_or(0) != 0;
    return exempt_unless(min_share && any_threshold, s.min_share_grace_seconds);
  }
  return std::nullopt;
}

std::optional<SettingValue> points_value(std::string_view key, const ExtensionSettingsSnapshot& s,
                                        const XkpRequesterRules& r) {
  // Keys of other groups leave before the chain of comparisons.
  if (!key.starts_with("points.")) {
    return std::nullopt;
  }
  // Points at the member to read once the key is known. Past the chain, null can only mean
  // "points.enabled", as unrecognised keys have returned.
  std::int64_t PointSettings::*figure = nullptr;
  if (key == "points.initial") {
    figure = &PointSettings::initial_grant;
  } else if (key == "points.chat_credit") {
    figure = &PointSettings::channel_message_credit;
  } else if (key == "points.search_cost") {
    figure = &PointSettings::accepted_search_cost;
  } else if (key == "points.requester_cost") {
    figure = &PointSettings::transfer_requester_cost;
  } else if (key == "points.sharer_reward") {
    figure = &PointSettings::transfer_sharer_reward;
  } else if (key != "points.enabled") {
    return std::nullopt;
  }
  // Checked after the key is recognised, so a misspelt points key reads "unknown" and not "none".
  // It also guards the dereferences below.
  if (!s.points) {
    return SettingMark::None;
  }
  if (figure == nullptr) {
    return flag_value(s.points->enabled);
  }
  // The figures concern only sessions with an account, and only while points are on.
  return s.points->enabled && r.registered ? signed_value((*s.points).*figure) : exempt();
}

std::optional<SettingValue> login_value(std::string_view key, const ExtensionSettingsSnapshot& s,
                                       const XkpRequesterRules& r) {
  if (key == "login.consent.required") {
    return flag_value(s.consent_required);
  }
  if (key == "login.consent.block_transfer") {
    // The two blocks are consequences of required consent, so they read exempt when it is not
    // required.
    return s.consent_required ? flag_value(s.consent_block_transfer) : exempt();
  }
  if (key == "login.consent.block_chat") {
    return s.consent_required ? flag_value(s.consent_block_chat) : exempt();
  }
  if (key == "login.multi_login.enabled") {
    return r.registered ? flag_value(s.multi_login_enabled) : exempt();
  }
  if (key == "login.ip.max_connections") {
    // Being local lifts this limit even for a restricted user; no other key looks at the network.
    return exempt_unless(r.restricted && !r.local_network, s.max_connections_per_ip);
  }
  if (key == "login.reconnect_cooldown.enabled") {
    return flag_value(s.reconnect_cooldown_enabled);
  }
  if (key == "login.reconnect_cooldown.period_seconds") {
    // Only account holders who are moderators or friends are spared. A session without an account
    // is subject to the cooldown at any level.
    return exempt_unless(s.reconnect_cooldown_enabled && (!r.registered || r.restricted),
                         kReconnectCooldownSeconds);
  }
  return std::nullopt;
}

// Recognises the key before looking at the service, so an unknown "vwb." key falls through to
// "unknown" even where the service is absent. The requester's rules are not passed in: these
// values are the same for all users.
std::optional<SettingValue> backup_value(std::string_view key, const BackupStorageView& b) {
  std::optional<std::uint64_t> BackupStorageView::*total = nullptr;
  if (key == "vwb.total_capacity") {
    total = &BackupStorageView::total_capacity;
  } else if (key == "vwb.total_used") {
    total = &BackupStorageView::total_used;
  } else if (key == "vwb.participants") {
    total = &BackupStorageView::participants;
  } else if (key != "vwb.enabled" && key != "vwb.expiry_days" && key != "vwb.server_storage.enabled") {
    return std::nullopt;
  }
  if (!b.service_present) {
    return SettingMark::None;
  }
  if (total != nullptr) {
    // A total may be missing although the service is present; it then reads exempt instead of a
    // misleading 0.
    const std::optional<std::uint64_t>& figure = b.*total;
    return figure ? number_value(*figure) : exempt();
  }
  if (key == "vwb.enabled") {
    return flag_value(b.enabled);
  }
  if (key == "vwb.expiry_days") {
    return exempt_unless(b.enabled, b.expiry_days);
  }
  // Only "vwb.server_storage.enabled" can reach this point, the other five keys having returned
  // above.
  return flag_value(b.server_storage_enabled);
}

} // namespace

SettingValue xkp_setting_value(std::string_view key, const ExtensionSettingsSnapshot& settings,
                               const XkpSettingsView& requester) {
  const XkpRequesterRules rules = rules_of(requester);
  // The test is whether the optional holds a value, so a flag of 0 or an exempt mark also ends the
  // search. The groups share no key, which leaves their order without effect on the result.
  if (auto value = chat_value(key, settings, rules)) {
    return std::move(*value);
  }
  if (auto value = transfer_value(key, settings, rules)) {
    return std::move(*value);
  }
  if (auto value = points_value(key, settings, rules)) {
    return std::move(*value);
  }
  if (auto value = login_value(key, settings, rules)) {
    return std::move(*value);
  }
  if (auto value = backup_value(key, settings.backup)) {
    return std::move(*value);
  }
  return SettingMark::Unknown;
}

// A key named twice yields two lines and counts twice, since nothing removes duplicates; unknown
// keys get a line and count as well.
SessionReplyBlocks build_xkp_settings_reply(const std::optional<std::vector<std::string>>& keys,
                                            const ExtensionSettingsSnapshot& settings,
                                            const XkpSettingsView& requester, std::size_t chunk_limit,
                                            std::size_t max_payload) {
  std::vector<protocol::NamedSetting> lines;
  const auto add_line = [&](std::string_view key) {
    lines.push_back(protocol::NamedSetting{std::string(key), xkp_setting_value(key, settings, requester)});
  };
  // An absent list selects the defaults, while an empty one produces no lines and a final count of
  // 0.
  if (keys) {
    lines.reserve(keys->size());
    std::ranges::for_each(*keys, add_line);
  } else {
    lines.reserve(kXkpDefaultSettingsKeys.size());
    std::ranges::for_each(kXkpDefaultSettingsKeys, add_line);
  }
  SessionReplyBlocks blocks;
  const auto add_frame = [&](std::uint16_t type, std::string payload) {
    auto encoded = protocol::encode_frame_reporting(protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))}, max_payload);
    if (!encoded) {
      DiagnosticLine("KESTRUM_XKP_SETTINGS_DEGRADED")
          .field("error_id", "frame")
          .field("message_type", type)
          .field("length", encoded.error().payload_length)
          .field("error", error_text(encoded.error()))
          .emit();
      // Leaves only the lambda: later frames are still tried, the closing one included.
      return;
    }
    blocks.push_back(std::move(*encoded));
  };
  for (std::string& payload : protocol::format_setting_lines(lines, chunk_limit)) {
    add_frame(wire(MessageType::XkpSettingsLine), std::move(payload));
  }
  // Counts lines, not frames: the default listing ends with "43" however many frames carried it.
  // This must come last, as it closes the listing.
  add_frame(wire(MessageType::XkpSettingsEnd), std::to_string(lines.size()));
  return blocks;
}

} // namespace kestrum
