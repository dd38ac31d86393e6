#pragma once

// Small selection steps that imports, backups, server links and the administration run
// over their lists: finding the first imported ban or linked server that already exists,
// picking the newest of several entries, building name sets and maps, and splitting a
// comma-separated setting. Each is pure, runs on the caller's thread and keeps the
// caller's list order. Inputs are views; results are owned copies unless a function says
// otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrum {

// Sorted key sets, compared byte for byte; lookups may use string views.
using ExistingKeySet = std::set<std::string, std::less<>>;

// The two sides of an imported ban, as typed (either may be absent).
struct BanKeySource {
  std::optional<std::string_view> username;
  std::optional<std::string_view> address;
};

// The ban key (`make_ban_key`: the normalised user side, "!", the normalised address
// side) of the first record whose key is in `existing`, or none.
[[nodiscard]] std::optional<std::string>
find_existing_ban_key(std::span<const BanKeySource> records, const ExistingKeySet& existing);

// An imported linked server.
struct ServerKeySource {
  std::string_view host;
  std::uint16_t port = 0;
};

// The key "{host in ASCII lower case}:{port}" of the first record whose key is in
// `existing`, or none.
[[nodiscard]] std::optional<std::string>
find_existing_server_key(std::span<const ServerKeySource> records, const ExistingKeySet& existing);

// A named entry with a signed ordering value (a backup file and its time, say).
struct OrderedEntry {
  std::string name;
  std::int64_t order = 0;

  friend bool operator==(const OrderedEntry&, const OrderedEntry&) = default;
};

// The entry with the largest ordering value among `start` and the `entries` whose name
// is not `left_out` (byte comparison). Among equal values the later entry wins, and any
// entry with a value equal to `start`'s replaces it.
[[nodiscard]] OrderedEntry newest_other_entry(std::span<const OrderedEntry> entries,
                                              const OrderedEntry& start, std::string_view left_out);

// Maps the Unicode lower-case form of every name of the lists (leading, then middle when
// given, then trailing) to a copy of the name; a later name with the same lower-case
// form replaces the earlier value.
[[nodiscard]] std::map<std::string, std::string>
collect_lowercase_name_map(std::span<const std::string> leading,
                           std::optional<std::span<const std::string>> middle,
                           std::span<const std::string> trailing);

// The set of the names, each cut before its first NUL byte (the whole name when it has
// none); names equal after the cut collapse into one.
[[nodiscard]] std::unordered_set<std::string>
collect_names_before_nul(std::span<const std::string> names);

// The pieces of `text` between commas, in order, empty pieces left out and nothing
// trimmed; none gives no pieces. The pieces are views into `text`.
[[nodiscard]] std::vector<std::string_view> split_comma_list(std::optional<std::string_view> text);

} // namespace kestrum
