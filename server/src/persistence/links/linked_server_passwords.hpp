#pragma once

// The stored link passwords of the linked servers, changed all at once from the server
// console.

#include <expected>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// Seals `password` (raw bytes) with the installation secret (created when there is none
// yet) and stores that one sealed value as the link password of every row of
// "linked_servers", in one "BEGIN IMMEDIATE" transaction. A sealing or connection
// failure returns its error before the table is touched; a failing update or commit
// rolls the whole change back and returns its error. No row at all is a success. The
// plaintext is never stored or kept; the sealed copy is wiped once written. Blocking.
[[nodiscard]] std::expected<void, AccountStoreError>
reset_all_linked_server_passwords(const Database& db, std::string_view password);

} // namespace kestrum
