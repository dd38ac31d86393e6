#pragma once

// The sharing and rating keys of the earlier server's configuration: section [Share]
// (limits, minimum-share rules, local-to-global, filename blocking) and the rating keys
// of [Share] and [Other5], which become point settings.
//
// As everywhere in the configuration import: an absent key keeps the base value, flags
// are exactly "0" or "1", integers are strict, a flag pair takes a value only when both
// keys are present and equal, and the first unusable key ends the read. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "documents/point_settings.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/config/vantrel_config_base.hpp"
#include "import/readers/vantrel_ini_document.hpp"

namespace kestrum {

struct ShareSectionValues {
  std::optional<std::uint64_t> per_user_cap;     // MaxShare; none: no cap
  std::optional<std::uint64_t> server_total_cap; // ServerFilesLimit
  bool share_refused = false;                    // not Allow
  std::optional<std::uint64_t> allow_key;        // line of Allow
  std::optional<std::uint64_t> min_share_files;  // MinShare
  std::optional<std::uint64_t> min_share_bytes;  // MinShareSize, in bytes
  std::uint64_t min_share_grace_seconds = 0;     // MinShareDelay
  std::optional<std::uint64_t> local2global_key; // line of Local2GlobalLevel
  std::vector<std::string> filename_rules;       // AutoBanByFilenameText
  std::uint64_t filename_rule_count = 0;
  std::uint64_t filename_rule_duplicates = 0;
  bool local2global_moderator_only = false;
  bool filename_blocklist_enabled = false;
};

struct RatingSectionValues {
  // The share counts of the two point blocks; none when the key held 0 (which the plan
  // does not import).
  std::optional<std::uint64_t> browse_queue_share_count; // [Share] SearchDomShare
  std::optional<std::uint64_t> search_share_count;       // [Share] SearchSearchBlockShare
  // The base with the file's amounts ([Other5] RatingThreshold, RatingDefault,
  // RatingSearch, RatingDown, RatingUp into channel_message_credit, initial_grant,
  // accepted_search_cost, transfer_requester_cost, transfer_sharer_reward) and the
  // EnableRating and RatingMod pairs (enabled, user_transfer_mod_plus_only); the plan
  // takes only those seven.
  PointSettings points;
};

[[nodiscard]] std::expected<ShareSectionValues, ConfigKeyError>
read_vantrel_share_settings(const IniDocument& document, const VantrelConfigBase& base);

[[nodiscard]] std::expected<RatingSectionValues, ConfigKeyError>
read_vantrel_rating_settings(const IniDocument& document, const PointSettings& base);

} // namespace kestrum
