#include "admin/management/online_user_listing.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/text_trim.hpp"
#include "registry/session_record.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kMaxTerminals = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_terminals(std::uint32_t count, std::uint64_t more) {
  const std::uint64_t sum = std::uint64_t{count} + more;
  return sum > kMaxTerminals ? kMaxTerminals : static_cast<std::uint32_t>(sum);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string dotted(const Ipv4Octets& octets) {
  std::string text;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) {
      text.push_back('.');
    }
    text += std::to_string(octets[i]);
  }
  return text;
}

bool zero_head(const IpAddress& address) {
  return std::all_of(address.octets.begin(), address.octets.begin() + 10,
                     [](std::uint8_t b) { return b == 0; });
}

bool is_unspecified(const IpAddress& address) {
  return zero_head(address) && std::all_of(address.octets.begin() + 10, address.octets.end(),
                                           [](std::uint8_t b) { return b == 0; });
}

// One row while the page is computed: views into the source or into the arena, so that
// sorting moves no text.
struct Work {
  std::string_view sort_key;
  std::string_view user_key;
  std::string_view id;
  std::string_view name;
  std::uint8_t level = 0;
  std::uint64_t files = 0;
  std::optional<std::uint64_t> bytes;
  std::string_view client;
  std::string_view speed;
  std::optional<std::string_view> ip;
  std::string_view server;
  std::optional<bool> muzzled;
  bool cloaked = false;
  std::uint32_t terminals = 1;
  bool local = true;
  bool remote_presence = false;
};

class Arena {
public:
  std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

private:
  std::deque<std::string> texts_;
};

std::string_view user_key_of(std::string_view sort_key) {
  return sort_key.substr(0, sort_key.find('\0'));
}

std::string join(const std::vector<std::string>& pieces) {
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return join_distinct_texts(std::nullopt, views);
}

int compare_field(const Work& a, const Work& b, std::string_view key) {
  const auto three_way = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (key == "name") {
    return three_way(a.sort_key, b.sort_key);
  }
  if (key == "terminals") {
    return three_way(a.terminals, b.terminals);
  }
  if (key == "level") {
    return three_way(a.level, b.level);
  }
  if (key == "shared") {
    return three_way(a.files, b.files);
  }
  if (key == "size") {
    // An unknown total sorts before every number.
    return three_way(a.bytes, b.bytes);
  }
  if (key == "software") {
    return three_way(a.client, b.client);
  }
  if (key == "speed") {
    return three_way(a.speed, b.speed);
  }
  if (key == "ip") {
    // An absent address sorts before every text (optional's own order).
    return three_way(a.ip, b.ip);
  }
  return three_way(a.server, b.server);
}

std::optional<std::uint64_t> read_offset(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

OnlineUserRow row_of(const Work& work, const OnlineListingSource& source) {
  OnlineUserRow row;
  row.id = std::string(work.id);
  row.name = std::string(work.name);
  row.level_name = source.level_name ? source.level_name(work.level) : std::to_string(work.level);
  row.level = work.level;
  row.shared_file_count = work.files;
  row.shared_bytes = work.bytes;
  row.client_software = std::string(work.client);
  row.reported_speed = std::string(work.speed);
  if (work.ip) {
    row.ip_address = std::string(*work.ip);
  }
  row.server_name = std::string(work.server);
  row.muzzled = work.muzzled;
  row.cloaked = work.cloaked;
  row.terminal_count = work.terminals;
  row.local = work.local;
  return row;
}

} // namespace

std::optional<std::string> endpoint_address_text(std::uint32_t ipv4) {
  if (ipv4 == 0) {
    return std::nullopt;
  }
  // The protocol writes the address with its first octet in the lowest byte.
  const Ipv4Octets octets{static_cast<std::uint8_t>(ipv4), static_cast<std::uint8_t>(ipv4 >> 8),
                          static_cast<std::uint8_t>(ipv4 >> 16),
                          static_cast<std::uint8_t>(ipv4 >> 24)};
  return dotted(octets);
}

std::optional<std::string> session_address_text(const std::optional<Ipv4Octets>& ipv4,
                                                const IpAddress& address) {
  if (address.is_v6() && !is_unspecified(address) && !is_ipv4_mapped(address)) {
    return ip_address_text(address);
  }
  if (ipv4) {
    return dotted(*ipv4);
  }
  // 0.0.0.0 is the address of a session without a connection, the console's: no client
  // connects from it, so the row shows no address rather than that placeholder.
  if (address.is_v4() && !is_unspecified(address)) {
    return ip_address_text(address);
  }
  // A client reached over IPv6 with an IPv4-mapped address is shown by its IPv4 address.
  if (is_ipv4_mapped(address)) {
    return dotted(
        Ipv4Octets{address.octets[12], address.octets[13], address.octets[14], address.octets[15]});
  }
  return std::nullopt;
}

ListResult<OnlineUserRow> compute_online_user_page(const OnlineListingSource& source,
                                                   const ListComputation& computation) {
  ListPage<OnlineUserRow> page;
  page.dataset_token =
      std::to_string(source.directory_revision) + ":" + std::to_string(source.network_counter_a) +
      ":" + std::to_string(source.network_counter_b) + ":" + std::to_string(source.remote_revision);
  if (computation.resumed && computation.resumed->first != page.dataset_token) {
    return std::unexpected(ListFailure::Stale);
  }

  Arena arena;
  std::vector<Work> rows;
  rows.reserve(source.directory.size());
  // The directory is in key order, so a user's terminals are neighbours: each run folds
  // into its first row at once.
  for (const auto& [key, record] : source.directory) {
    const std::string_view user_key = user_key_of(key);
    if (!rows.empty() && rows.back().user_key == user_key) {
      rows.back().terminals = add_terminals(rows.back().terminals, 1);
      continue;
    }
    Work work;
    work.sort_key = key;
    work.user_key = user_key;
    work.id = record.session_id_text;
    work.name = record.name;
    work.level = static_cast<std::uint8_t>(record.level);
    work.files = record.shared_files;
    work.bytes = record.shared_bytes;
    work.client = record.client;
    work.speed = reported_speed_word(record.link_speed);
    if (auto text = session_address_text(record.ipv4_address, record.address)) {
      work.ip = arena.keep(std::move(*text));
    }
    work.server = source.server_name;
    if (source.muzzled) {
      if (const auto found = source.muzzled->find(user_key); found != source.muzzled->end()) {
        work.muzzled = found->second;
      }
    }
    work.cloaked = record.cloaked;
    rows.push_back(work);
  }
  for (Work& work : rows) {
    if (work.terminals < 2 || !source.terminals) {
      continue;
    }
    const std::optional<LocalTerminalDetails> details = source.terminals(work.user_key);
    if (!details) {
      continue;
    }
    if (details->preferred_link_speed) {
      work.speed = reported_speed_word(*details->preferred_link_speed);
    }
    if (!details->addresses.empty()) {
      work.ip = arena.keep(join(details->addresses));
    }
    if (!details->clients.empty()) {
      work.client = arena.keep(join(details->clients));
    }
  }

  if (!source.remote_groups.empty()) {
    std::unordered_map<std::string_view, std::size_t> by_key;
    by_key.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      by_key.emplace(rows[i].user_key, i);
    }
    const std::size_t local_rows = rows.size();
    for (const std::vector<NetworkUserView>& group : source.remote_groups) {
      if (group.empty()) {
        continue;
      }
      std::vector<std::string_view> servers;
      std::vector<std::string_view> addresses;
      std::vector<std::string_view> clients;
      std::uint64_t files = 0;
      // Summed over the terminals that report one; none when none does.
      std::optional<std::uint64_t> bytes;
      for (const NetworkUserView& entry : group) {
        std::optional<std::string> server =
            source.remote_server ? source.remote_server(entry) : std::nullopt;
        servers.push_back(arena.keep(server ? std::move(*server) : std::to_string(entry.link_id)));
        if (auto address = endpoint_address_text(entry.ipv4_address)) {
          addresses.push_back(arena.keep(std::move(*address)));
        }
        clients.push_back(entry.client);
        files += entry.shared_files;
        if (entry.shared_bytes) {
          bytes = saturating_sum(bytes.value_or(0), *entry.shared_bytes);
        }
      }
      const NetworkUserView& first = group.front();
      const std::string_view key = arena.keep(nick_key(first.name));
      const auto local = by_key.find(key);
      if (local != by_key.end() && local->second < local_rows) {
        Work& row = rows[local->second];
        row.remote_presence = true;
        row.terminals = add_terminals(row.terminals, group.size());
        row.server = arena.keep(join_distinct_texts(row.server, servers));
        const std::string merged_ip =
            join_distinct_texts(row.ip ? std::optional(*row.ip) : std::nullopt, addresses);
        row.ip = merged_ip.empty() ? std::nullopt
                                   : std::optional<std::string_view>(arena.keep(merged_ip));
        row.client = arena.keep(join_distinct_texts(row.client, clients));
        continue;
      }
      Work work;
      work.sort_key = arena.keep(std::string(key) + '\0' + "remote:");
      work.user_key = key;
      work.id = arena.keep("remote:" + std::string(key));
      work.name = first.name;
      work.level = static_cast<std::uint8_t>(user_level_number(first.level));
      work.files = files;
      work.bytes = bytes;
      work.client = arena.keep(join_distinct_texts(std::nullopt, clients));
      work.speed = reported_speed_word(first.link_speed);
      const std::string joined_ip = join_distinct_texts(std::nullopt, addresses);
      if (!joined_ip.empty()) {
        work.ip = arena.keep(joined_ip);
      }
      work.server = arena.keep(join_distinct_texts(std::nullopt, servers));
      work.muzzled = first.muzzled;
      work.cloaked = first.cloaked;
      work.terminals = add_terminals(0, group.size());
      work.local = false;
      work.remote_presence = true;
      by_key.emplace(key, rows.size());
      rows.push_back(work);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Work& a, const Work& b) { return a.sort_key < b.sort_key; });
  }

  std::erase_if(rows, [&](const Work& work) {
    return !((computation.local && work.local) || (computation.remote && work.remote_presence));
  });
  if (computation.sort) {
    const ListSort& sort = *computation.sort;
    std::stable_sort(rows.begin(), rows.end(), [&](const Work& a, const Work& b) {
      const int order = compare_field(a, b, sort.key);
      if (order != 0) {
        return sort.direction == SortDirection::Ascending ? order < 0 : order > 0;
      }
      return a.sort_key < b.sort_key;
    });
  }
  if (computation.filter) {
    const std::string wanted = nick_key(trim_white_space(*computation.filter));
    if (!wanted.empty()) {
      std::erase_if(rows, [&](const Work& work) {
        return nick_key(work.name).find(wanted) == std::string::npos;
      });
    }
  }
  page.total_count = rows.size();

  std::size_t first = 0;
  std::uint64_t offset = 0;
  if (computation.resumed) {
    const std::string& position = computation.resumed->second;
    if (computation.sort) {
      const std::optional<std::uint64_t> read = read_offset(position);
      if (!read) {
        return std::unexpected(ListFailure::Stale);
      }
      offset = *read;
      first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, rows.size()));
    } else {
      first =
          static_cast<std::size_t>(std::find_if(rows.begin(), rows.end(),
                                                [&](const Work& work) {
                                                  return work.sort_key > std::string_view(position);
                                                }) -
                                   rows.begin());
    }
  }
  const std::size_t end = std::min(rows.size(), first + computation.limit);
  page.rows.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    page.rows.push_back(row_of(rows[i], source));
  }
  if (end < rows.size()) {
    page.next_position = computation.sort ? std::to_string(offset + computation.limit)
                                          : std::string(rows[end - 1].sort_key);
  }
  return page;
}

} // namespace kestrum
