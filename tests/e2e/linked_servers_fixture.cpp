/*
 * Sets up real servers on loopback for the linked-server tests and runs them as processes.
 * add_server prepares a stopped server by writing its settings, secret and certificate straight
 * into its database. configure_link and link then write peer rows, which copy the peer's port and
 * fingerprint, so both servers must be added first and the one written to must not be running.
 * start launches a process, and TearDown ends those still running. The helpers judge progress from
 * outside, by a server's error output, its admin HTTP answers or the frames a client receives.
 */
#include "e2e/linked_servers_fixture.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

// Raw bytes go into the SQL as a hex literal, so NULs and quotes in a secret or sealed value
// cannot end the statement early: the bytes 0x01 0x20 become X'0120'.
std::string sql_blob(const std::string& bytes) { return "X'" + hex_of(bytes) + "'"; }

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // A quote inside the text is doubled, as SQL wants it: it's becomes 'it''s'.
    out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return out + "'";
}

// A secret of 32 bytes that differs per server.
std::string secret_for(std::size_t index) {
  std::string secret(32, '\0');
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // The bytes depend on the index alone, so a run can be repeated. Index 1 starts 132, 139, 146;
    // index 2 starts 7, 14, 21, as 263 wraps to 7. 131 is odd, so the first byte differs for any
    // two indexes less than 256 apart.
    secret[i] = static_cast<char>((index * 131 + i * 7 + 1) & 0xFF);
  }
  return secret;
}

std::vector<std::string> serve_args(const LinkedServer& server) {
  // Port 0 lets the system choose the admin port, so servers running side by side do not collide;
  // callers read the chosen port from the error output through listening_port.
  return {"serve", "--data-root", server.root.string(), "--admin-bind", "127.0.0.1:0"};
}

std::string base64_of(const std::string& bytes) {
  // Four characters for each group of three bytes, rounded up: 32 bytes give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A self-signed certificate as the server makes its own (a P-256 key, valid from a day
// ago for a year), as the DER of the certificate and of its PKCS#8 key.
struct Certificate {
  // The exact bytes the fingerprint is taken over, so they must be stored unchanged for a pin to
  // match.
  std::string der;
  // Unencrypted here; certificate_sql seals it before it goes into the database.
  std::string key_der;
};

Certificate self_signed_certificate() {
  // The smart pointers release whatever was made when a later step throws. A failed key is not
  // passed on to the PKCS#8 conversion, and the one check below covers all three.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  const std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      key ? EVP_PKEY2PKCS8(key.get()) : nullptr, &PKCS8_PRIV_KEY_INFO_free);
  if (!key || !certificate || !info) {
    throw std::runtime_error("cannot make a certificate");
  }
  // This name belongs to the certificate and must not be freed. Using it as the issuer too is what
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // The chain stops at the first failure. Signing comes last because the signature covers the
  // fields set before it, and X509_sign returns the signature's size, hence > 0 instead of == 1.
  const bool built =
      X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("e2e"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), name) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600) != nullptr &&
      X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  // With no output buffer the i2d calls only report the length, which sizes the strings for the
  // second pass.
  const int size = built ? i2d_X509(certificate.get(), nullptr) : 0;
  const int key_size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0 || key_size <= 0) {
    throw std::runtime_error("cannot make a certificate");
  }
  Certificate made{std::string(static_cast<std::size_t>(size), '\0'),
                   std::string(static_cast<std::size_t>(key_size), '\0')};
  // i2d moves the pointer it is given past the bytes written, so it gets these throwaway copies.
  auto* out = reinterpret_cast<unsigned char*>(made.der.data());
  auto* key_out = reinterpret_cast<unsigned char*>(made.key_der.data());
  if (i2d_X509(certificate.get(), &out) != size ||
      i2d_PKCS8_PRIV_KEY_INFO(info.get(), &key_out) != key_size) {
    throw std::runtime_error("cannot make a certificate");
  }
  return made;
}

// The SQL that stores a fresh certificate as `server`'s own, sealed under its
// installation secret as the server stores the one it makes, and sets its fingerprint:
// the server then starts with it instead of making one, and a peer's row can pin it
// before the server has ever run.
std::string certificate_sql(LinkedServer& server) {
  const Certificate certificate = self_signed_certificate();
  // configure_link later copies this into the rows of peers that pin the server. The secret must
  // already be set too, since the sealing below uses it.
  server.fingerprint = sha256_hex_of(certificate.der);
  return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
         "VALUES ('open_nap_tls_certificate', 1, json_object('certificate', " +
         sql_text(base64_of(seal_for_server(server.secret, certificate.der))) + ", 'privateKey', " +
         sql_text(base64_of(seal_for_server(server.secret, certificate.key_der))) +
         "), '2026-01-01T00:00:00.000Z', 'e2e');";
}

} // namespace

// A row for a peer played by the test itself: one password serves both directions, no certificate
// is pinned, and the server is not told to dial by itself.
LinkRow scripted_peer_row(const std::string& password) {
  LinkRow row;
  row.pin = false;
  row.auto_reconnect = false;
  row.password = password;
  row.remote_password = password;
  return row;
}

std::string dialled_line(const LinkedServer& peer) {
  // Only the start of the line, up to the host name, so callers can count it whatever the server
  // writes after it.
  return "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=" + peer.name;
}

// The first frame must be of type 8001. After that, frames are read and dropped until an 8003
// whose payload starts with "214 ", so a caller cannot look at them afterwards. The 10 s limit
// applies to each wait, not to the whole exchange.
bool admitted_through_sync_end(Client& peer) {
  using namespace std::chrono_literals;
  const std::vector<Frame> reply = peer.frames(1, 10s);
  if (reply.size() != 1 || reply[0].type != 8001) {
    return false;
  }
  for (;;) {
    const std::vector<Frame> next = peer.frames(1, 10s);
    if (next.empty()) {
      return false;
    }
    // The space after the number keeps a longer one, such as "2145 ", from matching.
    if (next[0].type == 8003 && next[0].payload.rfind("214 ", 0) == 0) {
      return true;
    }
  }
}

// Returns the 12-byte nonce, the AES-256-GCM ciphertext and the 16-byte tag, in that order:
// "e2e-secret" with its 10 bytes gives 38. The nonce is random, so sealing the same text twice
// gives different bytes.
std::string seal_for_server(const std::string& secret, const std::string& plaintext) {
  std::array<unsigned char, 12> nonce{};
  // OpenSSL reads 32 key bytes without knowing the string's length, so a shorter secret has to be
  // refused here.
  if (secret.size() != 32 || RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw std::runtime_error("cannot seal");
  }
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // GCM keeps the plaintext's length, so the tag goes right at plaintext.size().
  std::string cipher(plaintext.size() + 16, '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  int tail = 0;
  const bool sealed =
      context != nullptr &&
      EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(secret.data()), nonce.data()) == 1 &&
      EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(cipher.data()) + written, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16,
                          reinterpret_cast<unsigned char*>(cipher.data()) + plaintext.size()) == 1;
  // Freed before the check because the context is a plain pointer that the throw would leak;
  // freeing a null one is harmless.
  EVP_CIPHER_CTX_free(context);
  if (!sealed) {
    throw std::runtime_error("cannot seal");
  }
  return out + cipher;
}

std::string sealed_registered_account_sql(const LinkedServer& server, const std::string& id_hex,
                                          const std::string& name, int level) {
  // The UPDATE only fills in an existing user_link_sync row, so it must follow the account's own
  // statements. The id goes in as it stands and has to be an even number of hex digits.
  return registered_account_sql(id_hex, name, level) +
         "UPDATE user_link_sync SET password_ciphertext = " +
         sql_blob(seal_for_server(server.secret, "e2e-secret")) + " WHERE user_id = X'" + id_hex +
         "';";
}

std::string bulk_accounts_sql(const LinkedServer& server, int count) {
  // Sealed once and shared by all the bulk accounts, which keeps large counts cheap.
  const std::string sealed = sql_blob(seal_for_server(server.secret, "e2e-secret"));
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < " + std::to_string(count) + ") ";
  const std::string bulk = " FROM users WHERE created_by = 'bulk';";
  // The numbered list serves the first INSERT only: number 7 becomes member00007, created at
  // 1700000007. The later statements find the same users by created_by = 'bulk', so users must be
  // filled first.
  return numbers +
         "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
         "password_kind, level, enabled, created_at, updated_at, created_by) SELECT "
         "randomblob(16), printf('member%05d', i), printf('member%05d', i), 1, '" +
         kE2eSecretHash + "', 'normal', 1, 1, 1700000000 + i, 10, 'bulk' FROM n;" +
         "INSERT INTO user_state (user_id, generic_wallop_preference) SELECT id, 'visible'" +
         bulk +
         "INSERT INTO user_link_sync (user_id, password_ciphertext, downloads, uploads, "
         "last_seen, state_bits, created, created_by, last_set_by) SELECT id, " + sealed +
         ", 0, 0, 0, 0, created_at, 'bulk', 'bulk'" + bulk +
         "INSERT INTO registration_presence (user_id, present) SELECT id, 1" + bulk +
         "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT id, 0, "
         "'2026-01-01T00:00:00.000Z'" + bulk;
}

bool wait_for_count(const LinkedServer& server, const std::string& part, std::size_t count,
                    std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole output is counted anew each round, so `count` includes lines written before the
  // call. The text is checked before the clock, so one already there succeeds even with a zero
  // timeout.
  while (occurrences(server.err(), part) < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

LinkedServer& LinkedServersTest::add_server(const std::string& name, const std::string& console,
                                            std::uint64_t login_timeout_ms) {
  // Callers keep this reference while adding more servers, so servers_ has to be a container whose
  // growth leaves its elements in place.
  LinkedServer& server = servers_.emplace_back();
  const std::size_t index = servers_.size();
  server.name = name;
  server.console = console;
  // Only the last digit varies, so ids are distinct for up to ten servers.
  server.server_id = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(index % 10);
  server.secret = secret_for(index);
  // The index keeps two servers that start under one name (a fresh install's host name) apart.
  server.scratch =
      std::filesystem::canonical(fresh_scratch("linked-" + std::to_string(index) + "-" + name));
  server.root = server.scratch / "root";
  const auto init = init_data_root(server.root);
  EXPECT_EQ(init.exit_code, 0) << init.err;
  // Chosen now, not at the start, so that peers' rows can name the port while the server is still
  // stopped.
  server.port = free_loopback_port();
  sqlite_exec(server.database(),
              open_nap_settings_sql(server.port, "Hello", login_timeout_ms) +
                  runtime_settings_sql(
                      {{"serverFqdn", sql_text(name)}, {"consoleUsername", sql_text(console)}}) +
                  settings_change_sql("server_identity", {{"serverId", sql_text(server.server_id)}}) +
                  "INSERT INTO application_secrets (name, secret, created_at) VALUES "
                  "('application-secret-v1', " +
                  sql_blob(server.secret) + ", 0);" + certificate_sql(server));
  return server;
}

void LinkedServersTest::allow_channel_creation(std::initializer_list<const LinkedServer*> servers) {
  for (const LinkedServer* server : servers) {
    sqlite_exec(server->database(), "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;");
  }
}

void LinkedServersTest::link(LinkedServer& from, LinkedServer& to, const LinkRow& row) {
  configure_link(from, to, row);
  // The accepting side needs a row too, but with automatic dialling off, so the two do not dial
  // each other. It otherwise keeps the defaults: passwords or pins set in `row` apply to `from`
  // alone.
  LinkRow back;
  back.auto_reconnect = false;
  configure_link(to, from, back);
}

void LinkedServersTest::configure_link(LinkedServer& from, const LinkedServer& to, const LinkRow& row,
                                       std::optional<unsigned short> port) {
  ASSERT_FALSE(from.process.has_value()) << "rows are written while the server is stopped";
  // Another sealing secret stores passwords that are not sealed under the server's own.
  const std::string& secret = row.sealing_secret ? *row.sealing_secret : from.secret;
  // An override wins even when row.pin is false; otherwise the peer's real fingerprint is used, or
  // an unquoted NULL for no pin.
  const std::string pin =
      row.pin_override ? sql_text(*row.pin_override) : row.pin ? sql_text(to.fingerprint) : "NULL";
  sqlite_exec(from.database(),
              "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
              "remote_password_ciphertext, lan_override_ip, auto_reconnect, reconnect_seconds, "
              "auth_mode, tls_fingerprint) VALUES (" +
                  sql_text(to.name) + ", " + std::to_string(port.value_or(to.port)) + ", 1, " +
                  sql_blob(seal_for_server(secret, row.password)) + ", " +
                  sql_blob(seal_for_server(secret, row.remote_password)) + ", '127.0.0.1', " +
                  (row.auto_reconnect ? "1" : "0") + ", " + std::to_string(row.reconnect_seconds) +
                  ", " + sql_text(row.auth_mode) + ", " + pin +
                  ");");
}

void LinkedServersTest::start(LinkedServer& server) {
  ASSERT_FALSE(server.process.has_value());
  if (server.launcher.empty()) {
    server.process.emplace(kestrum_binary(), serve_args(server), server.scratch);
  } else {
    // The launcher's first word is the program to run; its other words come before the server's
    // binary and arguments, as in unshare --time --monotonic 100000 <binary> serve.
    std::vector<std::string> args(server.launcher.begin() + 1, server.launcher.end());
    args.push_back(kestrum_binary().string());
    for (std::string& arg : serve_args(server)) {
      args.push_back(std::move(arg));
    }
    server.process.emplace(server.launcher.front(), args, server.scratch);
  }
  // Returning only after the version line lets callers use the server's output and ports straight
  // away.
  ASSERT_TRUE(wait_for_err(*server.process, kVersionLine)) << server.err();
}

std::vector<LinkedServer*> LinkedServersTest::add_line(std::size_t count) {
  std::vector<LinkedServer*> line;
  for (std::size_t i = 0; i < count; ++i) {
    const char letter = static_cast<char>('a' + i);
    const char upper = static_cast<char>('A' + i);
    line.push_back(&add_server(std::string(1, letter) + ".example", std::string(1, upper) + "Console"));
    // Each server dials the next, and both must exist before they are linked: a count of 3 gives a
    // to b and b to c.
    if (i > 0) {
      link(*line[i - 1], *line[i]);
    }
  }
  return line;
}

void LinkedServersTest::start_from_far_end(const std::vector<LinkedServer*>& line) {
  // The last server starts first, so each one finds its peer already up when it dials.
  for (auto server = line.rbegin(); server != line.rend(); ++server) {
    start(**server);
  }
  // Written as i + 1 < size so that an empty line does not wrap around; one server alone has
  // nothing to wait for.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    ASSERT_TRUE(wait_for_count(*line[i], dialled_line(*line[i + 1]), 1)) << line[i]->err();
  }
}

void LaterLinkedLineTest::add_later_line() {
  a_ = &add_server("a.example", "AConsole");
  b_ = &add_server("b.example", "BConsole");
  c_ = &add_server("c.example", "CConsole");
  allow_channel_creation({a_, b_, c_});
  link(*a_, *b_);
  // With automatic dialling off in both rows, b and c stay apart until link_c_to_b asks for the
  // link.
  LinkRow when_told;
  when_told.auto_reconnect = false;
  link(*c_, *b_, when_told);
}

void LaterLinkedLineTest::start_later_line() {
  start(*b_);
  start(*a_);
  ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
  start(*c_);
}

void LaterLinkedLineTest::link_c_to_b() {
  const unsigned short admin = listening_port(c_->err());
  ASSERT_NE(admin, 0) << c_->err();
  // Only the 204 answer is checked; a test that needs the link itself up has to wait for it.
  const std::string answer =
      admin_call(admin, "POST", "/api/v1/admin/linked-servers/connect", "",
                 R"({"hostname":"b.example","port":)" + std::to_string(b_->port) + "}");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 204 ")) << answer;
}

void LinkedServersTest::stop(LinkedServer& server) {
  ASSERT_TRUE(server.process.has_value());
  server.process->signal(SIGINT);
  const ProcessResult result = server.process->wait();
  // Clearing the process lets configure_link and start accept the server again, so a test can
  // change its rows and restart it.
  server.process.reset();
  EXPECT_EQ(result.exit_code, 0) << server.name << ":\n" << result.err;
}

void LinkedServersTest::TearDown() {
  for (LinkedServer& server : servers_) {
    if (!server.process) {
      continue;
    }
    server.process->signal(SIGINT);
    const ProcessResult result = server.process->wait();
    server.process.reset();
    EXPECT_EQ(result.exit_code, 0) << server.name << ":\n" << result.err;
    // A bad exit just above counts as a failure too. Once anything has failed, the servers stopped
    // from then on add their output.
    if (HasFailure()) {
      ADD_FAILURE() << server.name << "'s output:\n" << result.err;
    }
  }
}

std::vector<std::string> members_of(Client& client, const std::string& channel) {
  client.send(frame_bytes(830, channel));
  std::vector<std::string> nicks;
  for (;;) {
    const std::vector<Frame> next = client.frames(1, std::chrono::seconds(10));
    // The list ends at the first frame of another type, which is consumed, or after 10 s of
    // silence, when the names gathered so far are returned.
    if (next.empty() || next[0].type != 825) {
      return nicks;
    }
    const std::string& line = next[0].payload;
    // The nick follows the channel and one space: in "#ops boss 5" it starts at 5 and ends before
    // the next space. With no further space, substr takes the rest.
    const std::size_t nick_start = channel.size() + 1;
    nicks.push_back(line.substr(nick_start, line.find(' ', nick_start) - nick_start));
  }
}

std::string channel_row_once(const LinkedServer& server, const std::string& channel,
                             const std::vector<std::string>& parts) {
  const unsigned short admin = listening_port(server.err());
  std::string row;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string body = http_body(admin_call(admin, "GET", "/api/v1/admin/channels"));
    const std::size_t start = body.find("\"name\":\"" + channel + "\"");
    // The row is cut at the first brace after "voices", so an earlier nested object does not end
    // it too soon. When the channel is absent the whole body is kept, to show in a failure
    // message.
    row = start == std::string::npos
              ? body
              : body.substr(start, body.find('}', body.find("\"voices\"", start)) - start);
    if (start != std::string::npos && std::ranges::all_of(parts, [&](const std::string& part) {
          return row.find(part) != std::string::npos;
        })) {
      return row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On timeout the last text seen comes back although parts are missing, so the caller must check
  // it for them.
  return row;
}

bool members_become(Client& client, const std::string& channel, std::vector<std::string> expected) {
  // Both sides are sorted, so order does not matter, but a nick listed twice does.
  std::ranges::sort(expected);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> members = members_of(client, channel);
    std::ranges::sort(members);
    if (members == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

} // namespace kestrum::e2e
