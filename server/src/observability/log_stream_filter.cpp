#include "observability/log_stream_filter.hpp"

#include "encoding/ascii_case.hpp"

namespace kestrum {

std::expected<LogStreamFilter, LogOutputSettingsError>
load_log_stream_filter(const std::optional<Database>& db) {
  if (!db) {
    return LogStreamFilter{};
  }
  auto settings = load_log_output_settings(*db);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  return LogStreamFilter(*settings);
}

bool diagnostic_capture_active(const LogStreamFilter& filter, std::uint64_t now_unix) {
  return filter.diagnostic_log_expires_at && now_unix < *filter.diagnostic_log_expires_at;
}

bool category_visible(const LogStreamFilter& filter, bool capture_active,
                      OperationCategory category) {
  if (capture_active) {
    return true;
  }
  switch (category) {
  case OperationCategory::Login:
  case OperationCategory::Logout:
    return filter.login_logout;
  case OperationCategory::Search:
    return filter.search_requests;
  case OperationCategory::Browse:
    return filter.browse;
  case OperationCategory::Transfer:
    return filter.file_transfers;
  default:
    return true;
  }
}

std::vector<OperationCategory> visible_log_categories(const LogStreamFilter& filter,
                                                      bool capture_active) {
  std::vector<OperationCategory> categories;
  categories.reserve(kOperationCategoryCount);
  for (std::size_t i = 0; i < kOperationCategoryCount; ++i) {
    const auto category = static_cast<OperationCategory>(i);
    if (category_visible(filter, capture_active, category)) {
      categories.push_back(category);
    }
  }
  return categories;
}

std::expected<std::set<std::string>, std::string>
parse_notice_modes(const std::vector<std::string>& names) {
  std::set<std::string> modes;
  for (const std::string& name : names) {
    bool matched = false;
    for (const std::string_view mode : kAdminNoticeModes) {
      if (encoding::ascii_iequals(name, mode)) {
        modes.emplace(mode);
        matched = true;
        break;
      }
    }
    if (!matched) {
      return std::unexpected(name);
    }
  }
  return modes;
}

} // namespace kestrum
