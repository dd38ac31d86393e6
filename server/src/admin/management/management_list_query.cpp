/*
 * Turns a raw list query into a checked ListComputation, or into the error of the first check that
 * fails. The order of the checks matters: the cursor comes last because its stored context is
 * compared with the limit, filter, sort and link flags already brought to their final form. What
 * is accepted depends on the list name, which decides the sort keys and whether a filter or the
 * link flags may be used. The text joining at the end stands apart and keeps no state.
 */
#include "admin/management/management_list_query.hpp"

#include <algorithm>
#include <array>

#include "core/text_trim.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kFilterLimit = 128;

constexpr std::array<std::string_view, 9> kOnlineSortKeys{
    "name", "terminals", "level", "shared", "size", "software", "speed", "ip", "server"};
constexpr std::array<std::string_view, 12> kRegisteredSortKeys{
    "username", "level", "points",      "downloads",    "uploads",       "ip",
    "visit",    "rate",  "backupUsage", "backupAssist", "backupRestore", "backupScore"};

bool takes_filter(std::string_view list_name) {
  return list_name == "online" || list_name == "registered";
}

} // namespace

// The spans point at constants that live as long as the program, so a caller may keep them.
std::span<const std::string_view> list_sort_keys(std::string_view list_name) noexcept {
  if (list_name == "online") {
    return kOnlineSortKeys;
  }
  if (list_name == "registered") {
    return kRegisteredSortKeys;
  }
  return {};
}

std::expected<ListComputation, ListError> validate_list_query(const ManagementListQuery& query,
                                                              std::string_view list_name,
                                                              ListCursorStore& store,
                                                              const CursorSigningKey& key) {
  ListComputation request;
  // An absent limit leaves the 200 that ListComputation starts with.
  if (query.limit) {
    if (*query.limit != 100 && *query.limit != 200 && *query.limit != 500) {
      return std::unexpected(ListError::InvalidLimit);
    }
    request.limit = *query.limit;
  }
  if (query.filter) {
    const std::string_view trimmed = trim_white_space(*query.filter);
    if (!trimmed.empty()) {
      // Bytes are counted after trimming, not characters: 43 characters of three bytes each make
      // 129 and are refused, 42 make 126 and pass.
      if (trimmed.size() > kFilterLimit) {
        return std::unexpected(ListError::InvalidFilter);
      }
      // Tested only for a filter with text in it, so a blank filter passes on every list, and an
      // overlong one on "bans" gives InvalidFilter, not FilterNotSupported.
      if (!takes_filter(list_name)) {
        return std::unexpected(ListError::FilterNotSupported);
      }
      request.filter = std::string(trimmed);
    }
  }
  request.local = query.local.value_or(true);
  request.remote = query.remote.value_or(true);
  // Sending true outright is accepted on any list, since it equals the default.
  if ((!request.local || !request.remote) && list_name != "online") {
    return std::unexpected(ListError::FilterNotSupported);
  }
  if (query.direction && !query.sort) {
    return std::unexpected(ListError::InvalidSort);
  }
  if (query.sort) {
    // A list without sort keys yields an empty span, so the search fails for any key and needs no
    // case of its own.
    const auto keys = list_sort_keys(list_name);
    if (std::find(keys.begin(), keys.end(), *query.sort) == keys.end()) {
      return std::unexpected(ListError::InvalidSort);
    }
    ListSort sort{*query.sort, SortDirection::Ascending};
    if (query.direction) {
      if (*query.direction == "desc") {
        sort.direction = SortDirection::Descending;
      } else if (*query.direction != "asc") {
        return std::unexpected(ListError::InvalidSort);
      }
    }
    request.sort = std::move(sort);
  }
  if (query.cursor) {
    auto context = store.resolve(key, *query.cursor);
    if (!context) {
      return std::unexpected(context.error());
    }
    if (context->list_name != list_name) {
      return std::unexpected(ListError::CrossRouteCursor);
    }
    // Final values are compared, not the texts sent: a cursor issued without a limit resumes with
    // limit 200 spelled out, and a filter "bob" matches one sent as " bob ".
    if (context->limit != request.limit || context->filter != request.filter ||
        context->sort != request.sort || context->local != request.local ||
        context->remote != request.remote) {
      return std::unexpected(ListError::CursorContextMismatch);
    }
    // The context is moved from here, so the comparisons above must come first.
    request.resumed.emplace(std::move(context->dataset_token), std::move(context->next_position));
  }
  return request;
}

std::string join_distinct_texts(std::optional<std::string_view> existing,
                                std::span<const std::string_view> values) {
  std::vector<std::string_view> kept;
  if (existing) {
    std::string_view rest = *existing;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a further comma the count is npos, which takes the whole rest as the last piece.
      const std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) {
        kept.push_back(piece);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  // Only the further values are tested for repeats, and each is compared whole: "a,,b,a" with the
  // values "b" and "c" becomes "a,b,a,c".
  for (const std::string_view value : values) {
    if (std::find(kept.begin(), kept.end(), value) == kept.end()) {
      kept.push_back(value);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      joined.push_back(',');
    }
    joined += kept[i];
  }
  return joined;
}

} // namespace kestrum
