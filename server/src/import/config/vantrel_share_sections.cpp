#include "import/config/vantrel_share_sections.hpp"

#include <algorithm>
#include <limits>

#include "core/text_trim.hpp"
#include "import/config/vantrel_config_values.hpp"
#include "import/config/vantrel_ini_keys.hpp"

namespace kestrum {
namespace {

using Kind = ConfigKeyReason::Kind;

// 2^44 megabytes is the first size whose byte count no longer fits the earlier
// server's arithmetic.
constexpr std::int64_t kMinShareSizeLimitMb = std::int64_t{1} << 44;

// MaxShare, ServerFilesLimit, MinShare: 1 or more is the limit, 0 or less none.
std::expected<void, ConfigKeyError> limit_into(const IniKey& key,
                                               std::optional<std::uint64_t>& target) {
  if (!key.present()) {
    return {};
  }
  const auto value = read_ini_integer(key);
  if (!value) {
    return std::unexpected(value.error());
  }
  target =
      *value >= 1 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value)) : std::nullopt;
  return {};
}

std::expected<void, ConfigKeyError> amount_into(const IniKey& key, std::int64_t& target) {
  if (!key.present()) {
    return {};
  }
  const auto value = read_ini_ranged(key, 0, std::numeric_limits<std::int64_t>::max());
  if (!value) {
    return std::unexpected(value.error());
  }
  target = *value;
  return {};
}

std::vector<std::string_view> split_at_bars(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto bar = text.find('|');
    pieces.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(bar + 1);
  }
}

// The filename rules of an "|"-separated text: each piece trimmed of white space
// (U+3000 included), empty pieces dropped, repeats dropped (the first stays); a kept
// piece of one character gives its number (from 1, empty pieces counted).
struct FilenameRulePieces {
  std::vector<std::string> rules;
  std::uint64_t duplicates = 0;
};

std::expected<FilenameRulePieces, std::uint64_t>
split_filename_rule_pieces(const std::vector<std::string_view>& pieces) {
  FilenameRulePieces result;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto piece = trim_white_space(pieces[i]);
    if (piece.empty()) {
      continue;
    }
    if (utf8_char_count(piece) < 2) {
      return std::unexpected(static_cast<std::uint64_t>(i + 1));
    }
    if (std::ranges::find(result.rules, piece) != result.rules.end()) {
      ++result.duplicates;
      continue;
    }
    result.rules.emplace_back(piece);
  }
  return result;
}

} // namespace

std::expected<ShareSectionValues, ConfigKeyError>
read_vantrel_share_settings(const IniDocument& document, const VantrelConfigBase& base) {
  const auto& settings = base.settings;
  ShareSectionValues values;
  values.per_user_cap = settings.share_per_user_cap;
  values.server_total_cap = settings.share_server_total_cap;
  values.share_refused = settings.share_search_paused;
  values.min_share_files = settings.min_share_ban_files;
  values.min_share_bytes = settings.min_share_ban_bytes;
  values.min_share_grace_seconds = settings.min_share_grace_secs;
  values.local2global_moderator_only = settings.local2global_moderator_only;
  values.filename_blocklist_enabled = settings.filename_blocklist_enabled;
  const auto key = [&](std::string_view name) { return find_key(document, "Share", name); };

  const IniKey allow = key("Allow");
  bool allowed = !values.share_refused;
  if (auto read = read_ini_flag_into(allow, allowed); !read) {
    return std::unexpected(read.error());
  }
  values.share_refused = !allowed;
  values.allow_key = allow.line();
  for (const auto& [name, target] : {std::pair{"MaxShare", &values.per_user_cap},
                                     std::pair{"ServerFilesLimit", &values.server_total_cap},
                                     std::pair{"MinShare", &values.min_share_files}}) {
    if (auto read = limit_into(key(name), *target); !read) {
      return std::unexpected(read.error());
    }
  }
  if (const IniKey size = key("MinShareSize"); size.present()) {
    const auto mb = read_ini_integer(size);
    if (!mb) {
      return std::unexpected(mb.error());
    }
    if (*mb >= kMinShareSizeLimitMb) {
      return std::unexpected(size.error(Kind::OutOfRange));
    }
    values.min_share_bytes =
        *mb >= 1 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*mb) * 1048576)
                 : std::nullopt;
  }
  if (const IniKey delay = key("MinShareDelay"); delay.present()) {
    const auto millis = read_ini_integer(delay);
    if (!millis) {
      return std::unexpected(millis.error());
    }
    if (*millis < 1) {
      return std::unexpected(delay.error(Kind::OutOfRange));
    }
    if (*millis % 1000 != 0) {
      return std::unexpected(delay.error(Kind::NotWholeSeconds));
    }
    if (*millis % 60000 != 0) {
      return std::unexpected(delay.error(Kind::NotWholeMinutes));
    }
    values.min_share_grace_seconds = static_cast<std::uint64_t>(*millis / 1000);
  }
  const IniKey local2global = key("Local2GlobalLevel");
  values.local2global_key = local2global.line();
  if (auto read = read_ini_flag_into(local2global, values.local2global_moderator_only); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_ini_flag_into(key("AutoBanByFilename"), values.filename_blocklist_enabled);
      !read) {
    return std::unexpected(read.error());
  }
  const IniKey rules = key("AutoBanByFilenameText");
  std::vector<std::string_view> pieces;
  if (rules.present()) {
    pieces = split_at_bars(rules.entry->value);
  } else {
    pieces.assign(base.filename_rules.begin(), base.filename_rules.end());
  }
  auto kept = split_filename_rule_pieces(pieces);
  if (!kept) {
    if (!rules.present()) {
      return rejected_by_kestrum("Share", "AutoBanByFilenameText", std::nullopt);
    }
    auto error = rules.error(Kind::InvalidFilenameRule);
    error.reason.item = kept.error();
    return std::unexpected(std::move(error));
  }
  values.filename_rules = std::move(kept->rules);
  values.filename_rule_count = values.filename_rules.size();
  values.filename_rule_duplicates = kept->duplicates;
  return values;
}

std::expected<RatingSectionValues, ConfigKeyError>
read_vantrel_rating_settings(const IniDocument& document, const PointSettings& base) {
  RatingSectionValues values{std::nullopt, std::nullopt, base};
  PointSettings& points = values.points;

  if (auto read =
          read_ini_flag_pair_into(find_key(document, "Share", "EnableRating"),
                                  find_key(document, "Other5", "EnableRating"), points.enabled);
      !read) {
    return std::unexpected(read.error());
  }
  for (const auto& [name, target] : {std::pair{"RatingThreshold", &points.channel_message_credit},
                                     std::pair{"RatingDefault", &points.initial_grant},
                                     std::pair{"RatingSearch", &points.accepted_search_cost},
                                     std::pair{"RatingDown", &points.transfer_requester_cost},
                                     std::pair{"RatingUp", &points.transfer_sharer_reward}}) {
    if (auto read = amount_into(find_key(document, "Other5", name), *target); !read) {
      return std::unexpected(read.error());
    }
  }
  if (auto read = read_ini_flag_pair_into(find_key(document, "Share", "RatingMod"),
                                          find_key(document, "Other5", "RatingMod"),
                                          points.user_transfer_mod_plus_only);
      !read) {
    return std::unexpected(read.error());
  }
  auto browse =
      read_share_limit_key(document, "SearchDomShare", base.browse_queue_block.share_count.value);
  if (!browse) {
    return std::unexpected(browse.error());
  }
  values.browse_queue_share_count = *browse;
  auto search =
      read_share_limit_key(document, "SearchSearchBlockShare", base.search_block.share_count.value);
  if (!search) {
    return std::unexpected(search.error());
  }
  values.search_share_count = *search;
  return values;
}

} // namespace kestrum
