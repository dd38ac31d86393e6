// LinkedServerRepository: the count and the listings (linked_server_listing.hpp).

#include <limits>

#include "links/store/linked_server_repository.hpp"
#include "links/store/stored_link_options.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using ListingKind = LinkedServerStoreError::Kind;

// The row is taken by value so that its strings can be moved into the summary, and all checks run
// before the first move. One column that fails rejects the row as InvalidStored; the comment,
// alias and fingerprint are passed on as stored.
std::expected<LinkedServerSummary, LinkedServerStoreError>
linked_server_summary_of(LinkedServerListingRow row) {
  const std::optional<std::uint16_t> port = protocol::check_nonzero_u16(row.port);
  const std::optional<bool> enabled = stored_flag(row.enabled);
  const std::optional<StoredLinkOptions> options = read_stored_link_options(row.options);
  if (!is_stored_linked_hostname(row.hostname) || !port || !enabled ||
      !is_stored_lan_override_ip(row.lan_override_ip) || !options) {
    return linked_store_failure(ListingKind::InvalidStored);
  }
  return LinkedServerSummary{
      .hostname = std::move(row.hostname),
      .port = *port,
      .enabled = *enabled,
      .has_password = row.password_length > 0,
      .has_remote_password = row.remote_password_length > 0,
      .lan_override_ip = std::move(row.lan_override_ip),
      .options = *options,
      .comment = std::move(row.comment),
      .alias = std::move(row.alias),
      .tls_fingerprint = std::move(row.tls_fingerprint),
  };
}

} // namespace

std::expected<LinkedServerPage, LinkedServerStoreError>
LinkedServerRepository::list_page(std::optional<std::string_view> filter,
                                  const std::optional<LinkedServerCursor>& cursor,
                                  std::uint64_t limit) const {
  // The limit is cast to a signed 64-bit value for the query below; 2^63 or more would turn
  // negative there. A page of 0 rows is refused too.
  if (limit == 0 || limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return linked_store_failure(ListingKind::InvalidInput);
  }
  // An absent filter and an empty one are the same from here on. The count and the page get the
  // same text, so the total belongs to the rows listed.
  const std::string_view match = filter.value_or(std::string_view());
  auto connection = database_.open_connection();
  if (!connection) {
    return linked_store_failure(std::move(connection.error()));
  }
  // One snapshot for the count, the revision and the page; it only reads, and leaving
  // the scope without the commit rolls it back.
  auto snapshot = Transaction::deferred(*connection);
  if (!snapshot) {
    return linked_store_failure(AccountStoreError(std::move(snapshot.error())));
  }
  // Neither the cursor nor the limit enters the count: with 25 matching peers and a limit of 10,
  // every page reports 25.
  auto total = count_linked_servers_matching(*connection, match);
  if (!total) {
    return linked_store_failure(std::move(total.error()));
  }
  if (*total < 0) {
    return linked_store_failure(ListingKind::InvalidStored);
  }
  auto revision = read_linked_servers_revision(*connection);
  if (!revision) {
    return linked_store_failure(std::move(revision.error()));
  }
  if (*revision < 0) {
    return linked_store_failure(ListingKind::InvalidStored);
  }
  // Without a cursor the start is the empty host name and port 0, a port no listed row can have.
  auto rows = read_linked_server_page(*connection, match, cursor ? cursor->hostname : std::string(),
                                      cursor ? cursor->port : 0, static_cast<std::int64_t>(limit));
  if (!rows) {
    return linked_store_failure(std::move(rows.error()));
  }
  LinkedServerPage page;
  page.entries.reserve(rows->size());
  // A row that fails its checks fails the page instead of being skipped, so a page is never
  // silently short of the total.
  for (LinkedServerListingRow& row : *rows) {
    auto summary = linked_server_summary_of(std::move(row));
    if (!summary) {
      return std::unexpected(std::move(summary.error()));
    }
    page.entries.push_back(std::move(*summary));
  }
  if (auto committed = snapshot->commit(); !committed) {
    return linked_store_failure(AccountStoreError(std::move(committed.error())));
  }
  // Revision 7 gives the token linked_servers:7.
  page.read_token = "linked_servers:" + std::to_string(*revision);
  page.total = *total;
  return page;
}

std::expected<std::set<std::pair<std::string, std::uint16_t>>, LinkedServerStoreError>
list_linked_server_addresses(Connection& connection) {
  auto rows = read_linked_server_addresses(connection);
  if (!rows) {
    return linked_store_failure(std::move(rows.error()));
  }
  std::set<std::pair<std::string, std::uint16_t>> addresses;
  for (auto& [hostname, stored_port] : *rows) {
    // One bad port fails the whole read, so a caller never takes a shortened set for the complete
    // one.
    const std::optional<std::uint16_t> port = protocol::check_nonzero_u16(stored_port);
    if (!port) {
      return linked_store_failure(ListingKind::InvalidStored);
    }
    addresses.emplace(std::move(hostname), *port);
  }
  return addresses;
}

} // namespace kestrum
