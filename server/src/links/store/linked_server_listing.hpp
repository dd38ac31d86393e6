#pragma once

// The administration's view of the configured peers: one summary per `linked_servers`
// row (ciphertexts replaced by presence flags), listed page by page with a read token.
//
// Paging is by key: a page holds the rows whose host name contains the filter (ASCII
// letter case ignored; the empty filter matches every row) sorting after the cursor, in
// host name (NOCASE) and port order, at most `limit` of them. The count, the revision
// and the page are read in one deferred read transaction, so they agree; the read token
// "linked_servers:<revision>" changes with every insert, update and delete of the table
// (its triggers raise the revision), so a client can tell that its page is stale.
//
// A stored row that breaks a rule of persistence/links/linked_server_values.hpp (a host name
// not in its normalised form, a port outside 1..65535, a flag other than 0 or 1, a LAN
// override not in canonical form, a compression or authentication word in another
// letter case, reconnect seconds below 1), a negative count or revision fails the
// whole listing with InvalidStored: nothing is repaired, so one bad row stops every
// listing until it is corrected.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "links/store/stored_link_options.hpp"

namespace kestrum {

struct LinkedServerSummary {
  std::string hostname;
  std::uint16_t port = 0;
  bool enabled = false;
  bool has_password = false;
  // Read by the listing's fixed statement with the other columns; the page shows only
  // has_password.
  bool has_remote_password = false;
  std::optional<std::string> lan_override_ip;
  StoredLinkOptions options;
  std::string comment;
  std::string alias;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const LinkedServerSummary&, const LinkedServerSummary&) = default;
};

// The last entry of the previous page.
struct LinkedServerCursor {
  std::string hostname;
  std::uint16_t port = 0;
};

struct LinkedServerPage {
  std::vector<LinkedServerSummary> entries;
  std::string read_token; // "linked_servers:" and the revision in decimal
  std::int64_t total = 0; // the rows that match the filter, over all pages
};

} // namespace kestrum
