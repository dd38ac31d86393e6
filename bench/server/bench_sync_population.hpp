#pragma once

// The linked server the sync benches start from: a main database of 100,000 present
// registered accounts (each with its link-sync row) and 10,000 of them online, spread
// over the name order, in a session registry of their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/server/bench_session_ids.hpp"
#include "bench/storage/bench_main_database.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "registry/session_registry.hpp"

namespace kestrum::bench {

inline constexpr int kAccounts = 100'000;
inline constexpr std::uint32_t kOnline = 10'000;

// Seals one text as every account's link credential under this installation's secret, as
// the sync and the record publication open them (the benches send, they do not log in).
inline void seal_link_credentials(const kestrum::Database& db) {
  const auto cipher = kestrum::get_or_create_application_secret(db);
  if (!cipher) {
    throw std::runtime_error("no application secret");
  }
  const auto sealed = seal_secret(*cipher, "bench-secret");
  if (!sealed) {
    throw std::runtime_error("cannot seal");
  }
  std::string hex;
  for (const unsigned char c : *sealed) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  auto connection = db.open_connection();
  if (!connection) {
    throw std::runtime_error("no connection");
  }
  run_sql(*connection, "UPDATE user_link_sync SET password_ciphertext = X'" + hex + "'");
}

// A main database with `kAccounts` present accounts; answers the ids of the first
// `kOnline` of them.
inline std::vector<kestrum::AccountId> fill_accounts(const kestrum::Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    throw std::runtime_error(kestrum::error_debug(connection.error()));
  }
  run_sql(*connection, "BEGIN IMMEDIATE");
  run_sql(*connection,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kAccounts) +
              ") INSERT INTO users (id, username, username_key, username_key_version, "
              "password_hash, password_kind, level, enabled, created_at, updated_at, created_by) "
              "SELECT randomblob(16), 'User' || i, 'user' || i, 1, 'hash', 'normal', 1, 1, "
              "1700000000, 1700000000, 'bench' FROM n");
  run_sql(*connection, "INSERT INTO user_state SELECT id, 'visible' FROM users");
  run_sql(*connection,
          "INSERT INTO user_link_sync (user_id, password_ciphertext, downloads, uploads, "
          "last_ipv4, last_seen, created, created_by, last_set_by, credential_encoding) SELECT "
          "id, randomblob(44), rowid % 97, rowid % 89, rowid * 7919, 1700000000 + rowid, "
          "created_at, created_by, created_by, 'raw' FROM users");
  run_sql(*connection, "INSERT INTO registration_presence SELECT id, 1 FROM users");
  run_sql(*connection, "COMMIT");

  std::vector<kestrum::AccountId> ids;
  // The online users are spread over the name order, so most lie past the row limit.
  auto read = connection->prepare("SELECT id FROM users WHERE rowid % 10 = 0 ORDER BY rowid LIMIT " +
                                  std::to_string(kOnline));
  if (!read) {
    throw std::runtime_error(kestrum::error_text(read.error()));
  }
  while (read->step().value_or(false)) {
    ids.push_back(kestrum::account_id_from_bytes(read->read_blob(0).value()).value());
  }
  return ids;
}

inline std::shared_ptr<kestrum::SessionRegistry> online_registry(const std::vector<kestrum::AccountId>& ids) {
  auto registry = std::make_shared<kestrum::SessionRegistry>();
  for (std::uint32_t n = 0; n < ids.size(); ++n) {
    const std::string name = "online" + std::to_string(n);
    const auto handle =
        registry->reserve(kestrum::nick_key(name), kestrum::bench::session_id_of(n), 0).value();
    kestrum::CommitRequest request = kestrum::bench::bench_commit_request(handle, name);
    request.identity.data_port = 6699;
    request.identity.account = ids[n];
    request.identity.transfer_counters.observed = true;
    request.address.octets = {198, 51, static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)};
    kestrum::bench::commit_or_throw(*registry, std::move(request));
  }
  return registry;
}

class QuietShares final : public kestrum::LinkShareSource {
public:
  std::uint64_t epoch() const override { return 2; }
  std::optional<kestrum::ShareVisibleTotals> totals() const override {
    return kestrum::ShareVisibleTotals{1'000'000, 4'000'000'000};
  }
};

template <class T>
std::shared_ptr<kestrum::SetOnceWeak<T>> cell_of(const std::shared_ptr<T>& target) {
  auto cell = std::make_shared<kestrum::SetOnceWeak<T>>();
  (void)cell->set(target);
  return cell;
}

} // namespace kestrum::bench
