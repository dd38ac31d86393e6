#pragma once

// A scratch main database with a LinkedServerRepository over it, for the tests of the
// link store. Rows are stored with plain SQL on a connection that ignores CHECK
// constraints, so tests can store what only a hand edit of the database could.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/store/linked_server_repository.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {

// One `linked_servers` row as SQL literals and numbers. An empty `password_sql` stores
// "link-pw" sealed under the database's secret.
struct StoredLinkedServer {
  std::string host = "peer-a";
  int port = 8888;
  int enabled = 1;
  std::string password_sql{};
  std::string remote_password_sql = "X''";
  std::string lan_sql = "NULL";
  std::string compression = "auto";
  int auto_reconnect = 1;
  int reconnect_seconds = 60;
  int redirect_target = 1;
  std::string auth = "password";
  std::string pin_sql = "NULL";
};

class LinkedServerDatabase {
public:
  AccountDatabase db;
  std::shared_ptr<const LinkSettingsStore> settings =
      std::make_shared<const LinkSettingsStore>(db.database());
  LinkedServerRepository repository{db.database(), settings};

  // `plaintext` sealed under this database's installation secret, as a BLOB literal.
  std::string sealed_sql(std::string_view plaintext) {
    auto cipher = get_or_create_application_secret(db.database());
    EXPECT_TRUE(cipher.has_value());
    return blob_literal(seal_secret(*cipher, plaintext).value());
  }
  // The same under another installation's secret.
  static std::string foreign_sealed_sql(std::string_view plaintext) {
    auto cipher = ApplicationCipher::from_key(std::string(32, '\x5c'));
    EXPECT_TRUE(cipher.has_value());
    return blob_literal(seal_secret(*cipher, plaintext).value());
  }

  void insert(const StoredLinkedServer& row) {
    db.exec(fmt::format(
        "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
        "remote_password_ciphertext, lan_override_ip, compression_mode, auto_reconnect, "
        "reconnect_seconds, redirect_target, auth_mode, tls_fingerprint) VALUES ('{}', {}, {}, "
        "{}, {}, {}, '{}', {}, {}, {}, '{}', {})",
        row.host, row.port, row.enabled,
        row.password_sql.empty() ? sealed_sql("link-pw") : row.password_sql,
        row.remote_password_sql, row.lan_sql, row.compression, row.auto_reconnect,
        row.reconnect_seconds, row.redirect_target, row.auth, row.pin_sql));
  }

  std::string column(const std::string& expression, const std::string& host, int port = 8888) {
    return text(db, fmt::format("SELECT {} FROM linked_servers WHERE hostname = '{}' AND port = {}",
                                expression, host, port));
  }
};

} // namespace kestrum::testing
