#include "links/registry/server_publication_table.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>


namespace kestrum {

void ServerPublicationTable::changed() {
  ++revision_;
  if (notify_) {
    notify_();
  }
}

bool ServerPublicationTable::further_holds_id(std::int32_t id) const {
  return further_hosts_.contains(id);
}

void ServerPublicationTable::unindex_further(std::string_view host) {
  if (const auto list = further_.find(host); list != further_.end()) {
    for (const ServerPublication& publication : list->second) {
      further_hosts_.erase(publication.server_id);
    }
  }
}

PublicationDepartures ServerPublicationTable::departures_of_further(std::string_view host) const {
  PublicationDepartures departures;
  const auto list = further_.find(host);
  if (list == further_.end()) {
    return departures;
  }
  const auto primary = primaries_.find(host);
  // One pass to index the hosts by id (ids are unique behind a link), so a link with
  // thousands of servers behind it is not walked once per server.
  std::unordered_map<std::int32_t, const std::string*> host_of;
  host_of.reserve(list->second.size());
  for (const ServerPublication& publication : list->second) {
    host_of.try_emplace(publication.server_id, &publication.host);
  }
  departures.reserve(list->second.size());
  for (const ServerPublication& publication : list->second) {
    const auto parent = host_of.find(publication.parent_id);
    std::string parent_host = parent != host_of.end() ? *parent->second
                              : primary != primaries_.end() ? primary->second.publication.host
                                                            : publication.host;
    departures.push_back({publication.host, std::move(parent_host)});
  }
  return departures;
}

std::optional<PublicationDepartures>
ServerPublicationTable::install_link_publication(const std::string& host, std::uint64_t owner,
                                                 ServerPublication publication) {
  const std::int32_t id = publication.server_id;
  for (const auto& [other, primary] : primaries_) {
    if (other != host && primary.publication.server_id == id) {
      return std::nullopt;
    }
  }
  if (const auto behind = further_hosts_.find(id); behind != further_hosts_.end() && behind->second != host) {
    return std::nullopt;
  }
  PublicationDepartures departures = departures_of_further(host);
  unindex_further(host);
  further_.erase(host);
  const auto [entry, inserted] =
      primaries_.insert_or_assign(host, Primary{std::move(publication), owner});
  if (!inserted) {
    departures.insert(departures.begin(), PublicationDeparture{host, std::nullopt});
  }
  changed();
  return departures;
}

PublicationDepartures ServerPublicationTable::remove_server_host(std::string_view host) {
  PublicationDepartures departures = departures_of_further(host);
  if (const auto primary = primaries_.find(host); primary != primaries_.end()) {
    departures.insert(departures.begin(), PublicationDeparture{std::string(host), std::nullopt});
    primaries_.erase(primary);
  }
  unindex_further(host);
  if (const auto list = further_.find(host); list != further_.end()) {
    further_.erase(list);
  }
  if (const auto cache = caches_.find(host); cache != caches_.end()) {
    caches_.erase(cache);
  }
  changed();
  return departures;
}

std::uint8_t
ServerPublicationTable::check_further_publication(std::string_view host,
                                                  const ServerPublication& publication) const {
  const auto primary = primaries_.find(host);
  if (primary == primaries_.end()) {
    return kPublicationNoPrimary;
  }
  if (publication.parent_id != primary->second.publication.server_id) {
    const auto parent = further_hosts_.find(publication.parent_id);
    if (parent == further_hosts_.end() || parent->second != host) {
      return kPublicationUnknownParent;
    }
  }
  if (further_holds_id(publication.server_id)) {
    return kPublicationDuplicateId;
  }
  return kPublicationAcceptable;
}

std::optional<PublicationDepartures>
ServerPublicationTable::add_further_publication(const std::string& host,
                                                ServerPublication publication) {
  if (check_further_publication(host, publication) != kPublicationAcceptable) {
    return std::nullopt;
  }
  PublicationDepartures departures;
  for (const auto& [other, primary] : primaries_) {
    if (other != host && primary.publication.server_id == publication.server_id) {
      const std::string displaced = other;
      departures = remove_server_host(displaced);
      break;
    }
  }
  further_hosts_.insert_or_assign(publication.server_id, host);
  further_[host].push_back(std::move(publication));
  changed();
  return departures;
}

std::optional<SubtreeRemoval> ServerPublicationTable::further_subtree(std::string_view host,
                                                                      std::int32_t server_id) const {
  const auto list = further_.find(host);
  if (list == further_.end() ||
      std::ranges::find(list->second, server_id, &ServerPublication::server_id) ==
          list->second.end()) {
    return std::nullopt;
  }
  std::set<std::int32_t> ids{server_id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ServerPublication& publication : list->second) {
      if (ids.contains(publication.parent_id) && ids.insert(publication.server_id).second) {
        grew = true;
      }
    }
  }
  const PublicationDepartures all = departures_of_further(host);
  SubtreeRemoval removal;
  for (std::size_t i = 0; i < list->second.size(); ++i) {
    if (ids.contains(list->second[i].server_id)) {
      removal.server_ids.push_back(list->second[i].server_id);
      removal.departures.push_back(all[i]);
    }
  }
  return removal;
}

std::optional<SubtreeRemoval> ServerPublicationTable::remove_further_subtree(std::string_view host,
                                                                             std::int32_t server_id) {
  std::optional<SubtreeRemoval> removal = further_subtree(host, server_id);
  if (!removal) {
    return std::nullopt;
  }
  const std::set<std::int32_t> ids(removal->server_ids.begin(), removal->server_ids.end());
  std::erase_if(further_.find(host)->second,
                [&ids](const ServerPublication& publication) { return ids.contains(publication.server_id); });
  for (const std::int32_t id : removal->server_ids) {
    further_hosts_.erase(id);
  }
  changed();
  return removal;
}

bool ServerPublicationTable::set_publication_alias(std::string_view host, std::uint64_t owner,
                                                   std::int32_t server_id, std::string alias,
                                                   bool alias_flag) {
  const auto primary = primaries_.find(host);
  if (primary == primaries_.end() || primary->second.owner != owner) {
    return false;
  }
  ServerPublication* target = nullptr;
  if (primary->second.publication.server_id == server_id) {
    target = &primary->second.publication;
  } else if (const auto list = further_.find(host); list != further_.end()) {
    const auto found = std::ranges::find(list->second, server_id, &ServerPublication::server_id);
    target = found == list->second.end() ? nullptr : &*found;
  }
  if (target == nullptr) {
    return false;
  }
  target->alias = std::move(alias);
  target->alias_flag = alias_flag;
  changed();
  return true;
}

bool ServerPublicationTable::owns_server_id(std::string_view host, std::uint64_t owner,
                                            std::int32_t server_id) const {
  const auto primary = primaries_.find(host);
  if (primary == primaries_.end() || primary->second.owner != owner) {
    return false;
  }
  if (primary->second.publication.server_id == server_id) {
    return true;
  }
  const auto list = further_.find(host);
  return list != further_.end() &&
         std::ranges::find(list->second, server_id, &ServerPublication::server_id) !=
             list->second.end();
}

const ServerPublication* ServerPublicationTable::primary_of(std::string_view host,
                                                           std::uint64_t owner) const {
  const auto primary = primaries_.find(host);
  return primary == primaries_.end() || primary->second.owner != owner
             ? nullptr
             : &primary->second.publication;
}

std::vector<const ServerPublication*>
ServerPublicationTable::servers_of_link(std::string_view host, std::uint64_t owner) const {
  std::vector<const ServerPublication*> servers;
  const ServerPublication* primary = primary_of(host, owner);
  if (primary == nullptr) {
    return servers;
  }
  servers.push_back(primary);
  if (const auto list = further_.find(host); list != further_.end()) {
    for (const ServerPublication& publication : list->second) {
      servers.push_back(&publication);
    }
  }
  return servers;
}

const ServerPublication* ServerPublicationTable::find_server_id(std::int32_t server_id) const {
  for (const auto& [host, primary] : primaries_) {
    if (primary.publication.server_id == server_id) {
      return &primary.publication;
    }
  }
  for (const auto& [host, list] : further_) {
    const auto found = std::ranges::find(list, server_id, &ServerPublication::server_id);
    if (found != list.end()) {
      return &*found;
    }
  }
  return nullptr;
}

std::vector<ServerPublication>
ServerPublicationTable::initial_publications_for(const std::string& link, std::int32_t sequence) {
  std::vector<ServerPublication> publications;
  for (const auto& [host, primary] : primaries_) {
    if (host == link) {
      continue;
    }
    publications.push_back(primary.publication);
    if (const auto list = further_.find(host); list != further_.end()) {
      publications.insert(publications.end(), list->second.begin(), list->second.end());
    }
  }
  std::map<std::int32_t, PublicationCacheEntry> cache;
  for (const ServerPublication& publication : publications) {
    cache[publication.server_id] =
        PublicationCacheEntry{publication, {}, revision_, publication.server_id, sequence, publication};
  }
  caches_[link] = std::move(cache);
  return publications;
}

std::vector<PublicationCacheEntry> ServerPublicationTable::take_link_cache(std::string_view link) {
  const auto cache = caches_.find(link);
  if (cache == caches_.end()) {
    return {};
  }
  std::vector<PublicationCacheEntry> entries;
  for (auto& [id, entry] : cache->second) {
    entries.push_back(std::move(entry));
  }
  caches_.erase(cache);
  std::ranges::stable_sort(entries, {}, &PublicationCacheEntry::revision);
  return entries;
}

bool ServerPublicationTable::cache_publication_for_links(std::span<const std::string> links,
                                                         std::int32_t sequence,
                                                         const ServerPublication& publication) {
  auto frame = encode_server_publication(publication, true, true);
  if (!frame) {
    return false;
  }
  changed();
  for (const std::string& link : links) {
    const auto cache = caches_.find(link);
    if (cache != caches_.end()) {
      PublicationCacheEntry& entry = cache->second[publication.server_id];
      entry = PublicationCacheEntry{publication,          *frame,   revision_,
                                    publication.server_id, sequence, std::move(entry.sent)};
    }
  }
  return true;
}

void ServerPublicationTable::cache_frame_for_links(std::span<const std::string> links,
                                                   std::int32_t sequence, std::int32_t server_id,
                                                   const LinkFrame& frame) {
  changed();
  for (const std::string& link : links) {
    const auto cache = caches_.find(link);
    if (cache != caches_.end()) {
      PublicationCacheEntry& entry = cache->second[server_id];
      entry = PublicationCacheEntry{std::nullopt, frame,    revision_,
                                    server_id,    sequence, std::move(entry.sent)};
    }
  }
}

std::vector<PublicationRow> ServerPublicationTable::server_publication_rows() const {
  std::vector<PublicationRow> rows;
  for (const auto& [host, primary] : primaries_) {
    const ServerPublication& p = primary.publication;
    rows.push_back({p.host, p.alias, p.first_text, p.port, p.server_id, p.alias_flag,
                    p.extension_flag, std::nullopt});
    const auto list = further_.find(host);
    if (list == further_.end()) {
      continue;
    }
    for (const ServerPublication& f : list->second) {
      PublicationRow row{f.host, f.alias, f.first_text, f.port, f.server_id, f.alias_flag,
                         f.extension_flag, std::nullopt};
      // A server hung directly under the neighbour names the neighbour as its parent too:
      // the list of linked servers shows every server behind the one it is reached
      // through, not as linked here.
      const auto parent = std::ranges::find(list->second, f.parent_id, &ServerPublication::server_id);
      if (parent != list->second.end()) {
        row.parent = std::make_pair(parent->host, parent->alias);
      } else if (f.parent_id == p.server_id) {
        row.parent = std::make_pair(p.host, p.alias);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<ServerPublication> ServerPublicationTable::publications() const {
  std::vector<ServerPublication> all;
  for (const auto& [host, primary] : primaries_) {
    all.push_back(primary.publication);
  }
  for (const auto& [host, list] : further_) {
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

std::vector<std::string> ServerPublicationTable::primary_hosts() const {
  std::vector<std::string> hosts;
  hosts.reserve(primaries_.size());
  for (const auto& [host, primary] : primaries_) {
    hosts.push_back(host);
  }
  return hosts;
}

} // namespace kestrum
