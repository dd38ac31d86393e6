#include "e2e/guild_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

namespace guild_pair_detail {
namespace {

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// AES-256-GCM with a fresh 12-byte nonce and no associated data: nonce, ciphertext, tag.
std::string seal(const std::string& secret, const std::string& plain) {
  std::array<unsigned char, 12> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  std::string out(nonce.begin(), nonce.end());
  std::string body(plain.size(), '\0');
  std::array<unsigned char, 16> tag{};
  int length = 0;
  int final_length = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(secret.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &length,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    throw std::runtime_error("sealing failed");
  }
  return out + body + std::string(tag.begin(), tag.end());
}

// The guild lines of the pair's settings: the server name and a free port of its own.
std::string named_settings_sql(unsigned short port, const std::string& fqdn) {
  std::string sql = open_nap_settings_sql(port, "");
  const std::string from = R"("serverFqdn":"e2e.example")";
  sql.replace(sql.find(from), from.size(), R"("serverFqdn":")" + fqdn + "\"");
  return sql;
}

void copy_until_end(int from, int to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n <= 0 || ::write(to, buffer.data(), static_cast<std::size_t>(n)) != n) {
      ::shutdown(to, SHUT_WR);
      return;
    }
  }
}

} // namespace
} // namespace guild_pair_detail

namespace gp = guild_pair_detail;

std::string guild_hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
  }
  return out;
}

std::string guild_peer_sql(const std::filesystem::path& database, const std::string& peer, unsigned short port,
                           const std::string& key) {
  std::string secret_hex =
      sqlite_query(database, "SELECT hex(secret) FROM application_secrets WHERE name = 'application-secret-v1'");
  while (!secret_hex.empty() && (secret_hex.back() == '\n' || secret_hex.back() == '\r')) {
    secret_hex.pop_back();
  }
  std::string sql;
  std::string secret;
  if (secret_hex.empty()) {
    secret.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), 32) != 1) {
      throw std::runtime_error("no random bytes");
    }
    sql += "INSERT INTO application_secrets (name, secret, created_at) VALUES ('application-secret-v1', X'" +
           guild_hex_of(secret) + "', 0);";
  } else {
    secret = gp::bytes_of_hex(secret_hex);
  }
  sql += "INSERT INTO guild_peers (hostname, port, connect_host, enabled, key_ciphertext, auto_reconnect) "
         "VALUES ('" +
         peer + "', " + std::to_string(port) + ", '127.0.0.1', 1, X'" + guild_hex_of(gp::seal(secret, key)) + "', 1);";
  return sql;
}

GuildDelayedPipe::GuildDelayedPipe(unsigned short target) : target_(target) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no pipe listener");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

GuildDelayedPipe::~GuildDelayedPipe() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void GuildDelayedPipe::run() {
  pollfd waiting{listener_, POLLIN, 0};
  while (!stopping_ && ::poll(&waiting, 1, 100) == 0) {
  }
  if (stopping_) {
    return;
  }
  const int near = ::accept(listener_, nullptr, nullptr);
  if (near < 0) {
    return;
  }
  int far = -1;
  while (!stopping_ && far < 0) {
    bool connected = false;
    far = connect_loopback(target_, connected);
    if (!connected) {
      if (far >= 0) {
        ::close(far);
      }
      far = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (far >= 0) {
    std::thread back([near, far] { gp::copy_until_end(far, near); });
    gp::copy_until_end(near, far);
    back.join();
    ::close(far);
  }
  ::close(near);
}

void GuildPairTest::start_pair(const std::string& name, const std::string& north_key, const std::string& south_key) {
  for (Server* server : {&north_, &south_}) {
    const std::string which = server == &north_ ? "north" : "south";
    server->scratch = std::filesystem::canonical(fresh_scratch(name + "-" + which));
    server->root = server->scratch / "root";
    const auto init = init_data_root(server->root);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    server->port = free_loopback_port();
  }
  pipe_.emplace(north_.port);
  const auto database = [](const Server& s) { return s.root / "main.sqlite"; };
  sqlite_exec(database(north_), gp::named_settings_sql(north_.port, "north.example") +
                                    guild_peer_sql(database(north_), "south.example", south_.port, north_key));
  sqlite_exec(database(south_), gp::named_settings_sql(south_.port, "south.example") +
                                    guild_peer_sql(database(south_), "north.example", pipe_->port(), south_key));
  for (Server* server : {&south_, &north_}) {
    server->process.emplace(kestrum_binary(),
                            std::vector<std::string>{"serve", "--data-root", server->root.string(),
                                                     "--admin-bind", "127.0.0.1:0"},
                            server->scratch);
    ASSERT_TRUE(wait_for_err(*server->process, kVersionLine)) << server->process->err_so_far();
  }
}

void GuildPairTest::stop(Server& server) {
  if (server.process) {
    server.process->signal(SIGINT);
    const auto result = server.process->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    server.err = result.err;
    server.process.reset();
  }
}

void GuildPairTest::stop_pair() {
  stop(north_);
  stop(south_);
  pipe_.reset();
}

void GuildPairTest::TearDown() {
  stop_pair();
  if (HasFailure()) {
    ADD_FAILURE() << "north wrote:\n" << north_.err << "\nsouth wrote:\n" << south_.err;
  }
}

} // namespace kestrum::e2e
