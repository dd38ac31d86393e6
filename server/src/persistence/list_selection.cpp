#include "persistence/list_selection.hpp"

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/ban_masks.hpp"

namespace kestrum {
namespace {

std::string server_key(const ServerKeySource& record) {
  std::string key = encoding::ascii_lowercase(record.host);
  key += ':';
  key += fmt::format_int(record.port).str();
  return key;
}

void insert_lowered(std::map<std::string, std::string>& map, std::span<const std::string> names) {
  for (const auto& name : names) {
    map.insert_or_assign(encoding::unicode_lowercase(name), name);
  }
}

} // namespace

std::optional<std::string> find_existing_ban_key(std::span<const BanKeySource> records,
                                                 const ExistingKeySet& existing) {
  for (const auto& record : records) {
    std::string key = make_ban_key(record.username, record.address);
    if (existing.contains(key)) {
      return key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_existing_server_key(std::span<const ServerKeySource> records,
                                                    const ExistingKeySet& existing) {
  for (const auto& record : records) {
    std::string key = server_key(record);
    if (existing.contains(key)) {
      return key;
    }
  }
  return std::nullopt;
}

OrderedEntry newest_other_entry(std::span<const OrderedEntry> entries, const OrderedEntry& start,
                                std::string_view left_out) {
  const OrderedEntry* best = &start;
  for (const auto& entry : entries) {
    if (entry.name != left_out && entry.order >= best->order) {
      best = &entry;
    }
  }
  return *best;
}

std::map<std::string, std::string>
collect_lowercase_name_map(std::span<const std::string> leading,
                           std::optional<std::span<const std::string>> middle,
                           std::span<const std::string> trailing) {
  std::map<std::string, std::string> map;
  insert_lowered(map, leading);
  if (middle) {
    insert_lowered(map, *middle);
  }
  insert_lowered(map, trailing);
  return map;
}

std::unordered_set<std::string> collect_names_before_nul(std::span<const std::string> names) {
  std::unordered_set<std::string> set;
  for (const auto& name : names) {
    set.emplace(std::string_view(name).substr(0, name.find('\0')));
  }
  return set;
}

std::vector<std::string_view> split_comma_list(std::optional<std::string_view> text) {
  std::vector<std::string_view> pieces;
  if (!text) {
    return pieces;
  }
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
    if (comma == std::string_view::npos) {
      return pieces;
    }
    rest.remove_prefix(comma + 1);
  }
}

} // namespace kestrum
