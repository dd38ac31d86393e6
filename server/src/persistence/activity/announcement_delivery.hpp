#pragma once

// Announcement delivery bookkeeping: which recipients of the runtime settings'
// announcement are due now, recorded in `announcement_delivery` so that each recipient
// gets it at most a limited number of times and never twice within the pause.
//
// The periodic announcement task collects the candidates and calls
// `record_announcement_delivery`; it sends the announcement to the names returned.
// Blocking (opens its own connection): call it on the blocking-work pool.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// One candidate recipient.
struct AnnouncementSubject {
  // Identifies the recipient in the bookkeeping. A key whose first byte is 0x01 names a
  // user by nickname: when `name` belongs to a present registered account (compared
  // after Unicode lower-casing), the account's own key (0x00 followed by its 16-byte id)
  // is used instead, so every nickname form of one registered user shares one counter.
  // Any other key, including the empty one, is used as it is.
  std::string key;
  // The user name the announcement goes to.
  std::string name;
};

// Decides, in one BEGIN IMMEDIATE transaction, whether the announcement of `revision` is
// still active and which candidates are due, and counts one delivery for each due one.
// Active: `announcementEnabled` is true, `announcementBody` is not empty and the stored
// `announcementRevision` (1 when absent) equals `revision`; otherwise nothing is
// touched and the answer is empty. Due: the candidate has no row yet, or it has been
// sent fewer than `max_sends` times and at least `pause_days` whole days (86400 s each)
// have passed since the last send (exactly the pause counts as due). Two runs cannot
// both count one recipient, since the whole decision holds the write lock.
//
// Returns the names of the due candidates in candidate order. Errors: `InvalidSchema`
// for a negative `revision`; `Storage` for a missing "open_nap_runtime" settings row and
// any SQLite failure. On any error nothing of the run is stored.
[[nodiscard]] std::expected<std::vector<std::string>, AccountStoreError>
record_announcement_delivery(const Database& db, std::span<const AnnouncementSubject> candidates,
                             std::uint32_t max_sends, std::uint16_t pause_days, std::int64_t now,
                             std::int64_t revision);

} // namespace kestrum
