/*
 * Sets up two servers, north and south, as guild peers on loopback, and plays the initiator's side
 * of a guild handshake by script. start_pair writes settings and sealed peer keys into both
 * databases, then launches the servers; south reaches north through a GuildDelayedPipe, and north
 * reaches south directly or, when gated, through a second one. start_connected_pair then waits in
 * each server's output and operation log until one session is left on either side. TearDown stops
 * the servers before the pipes, because a pipe's copying ends only when a connected side closes.
 */
#include "e2e/guild_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {

namespace guild_pair_detail {
namespace {

// AES-256-GCM with a fresh 12-byte nonce and no associated data: nonce, ciphertext, tag.
std::string seal(const std::string& secret, const std::string& plain) {
  // The result is the plain text plus 28 bytes: a 32-byte pair key becomes 12 + 32 + 16 = 60. The
  // secret must hold 32 bytes, as AES-256 reads that many whatever the string's size.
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
  // GCM takes a 12-byte nonce by default, so no length is set. The mode pads nothing, so the final
  // call has no bytes to write and takes a null buffer, but it must run before the tag can be
  // fetched.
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
  // The settings text must contain the default name exactly as spelled here: if it is not found,
  // replace throws std::out_of_range.
  std::string sql = open_nap_settings_sql(port, "");
  const std::string from = R"("serverFqdn":"e2e.example")";
  sql.replace(sql.find(from), from.size(), R"("serverFqdn":")" + fqdn + "\"");
  return sql;
}

// Copies one direction until the source ends or a send fails, then shuts down only the write half
// of the target. The reader there sees the end, while the opposite direction can still deliver
// what is on its way.
void copy_until_end(int from, int to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    // MSG_NOSIGNAL: a side that has closed ends the copy instead of the test programme.
    if (n <= 0 || ::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
      ::shutdown(to, SHUT_WR);
      return;
    }
  }
}

} // namespace
} // namespace guild_pair_detail

namespace gp = guild_pair_detail;

// Builds the SQL for one peer row, its key sealed under the database's own secret. Where that
// secret is missing, the SQL also inserts a new one, so run each result before calling again for
// the same database; otherwise the second call would make a different secret.
std::string guild_peer_sql(const std::filesystem::path& database, const std::string& peer, unsigned short port,
                           const std::string& key) {
  std::string secret_hex =
      sqlite_query(database, "SELECT hex(secret) FROM application_secrets WHERE name = 'application-secret-v1'");
  // The line break that ends the query's output would otherwise make an empty result look like a
  // stored secret.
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
           hex_of(secret) + "', 0);";
  } else {
    secret = bytes_of_hex(secret_hex);
  }
  sql += "INSERT INTO guild_peers (hostname, port, connect_host, enabled, key_ciphertext, auto_reconnect) "
         "VALUES ('" +
         peer + "', " + std::to_string(port) + ", '127.0.0.1', 1, X'" + hex_of(gp::seal(secret, key)) + "', 1);";
  return sql;
}

// HMAC-SHA256 over one line holding both sides' names, nonces, capabilities and abbreviations, as
// 64 hex digits. The role is part of the line, so the initiator's proof cannot serve as the
// acceptor's. Only the two names are lowered (ASCII letters alone, 'N' 78 to 'n' 110); the other
// fields count byte for byte.
std::string guild_proof(const std::string& key, const std::string& role, const GuildTranscript& t) {
  const auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
    return text;
  };
  const std::string line = "GUILD1 " + role + " " + lower(t.initiator) + " " + lower(t.acceptor) +
                           " " + t.initiator_nonce + " " + t.acceptor_nonce + " 1 " +
                           t.initiator_capabilities + " " + t.acceptor_capabilities + " " +
                           t.initiator_abbreviation + " " + t.acceptor_abbreviation;
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(line.data()), line.size(), digest.data(), &size);
  return hex_of(std::string(reinterpret_cast<const char*>(digest.data()), size));
}

// Runs the handshake to its end in the constructor: 9000 out, 9001 in, 9002 with the proof out,
// 9003 in. A wrong or absent reply does not throw; it leaves its type and payload, or "nothing",
// in refusal for the test to read.
ScriptedGuildPeer::ScriptedGuildPeer(unsigned short port, const std::string& name,
                                     const std::string& server, const std::string& key)
    : client(port) {
  using namespace std::chrono_literals;
  std::string nonce(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 16) != 1) {
    throw std::runtime_error("no random bytes");
  }
  GuildTranscript transcript;
  transcript.initiator = name;
  transcript.initiator_nonce = hex_of(nonce);
  transcript.initiator_capabilities = "chat,im,search,browse,xfer";
  transcript.initiator_abbreviation = "-";
  client.send(frame_bytes(9000, "GUILD 1 1 " + name + " " + transcript.initiator_nonce + " " +
                                    transcript.initiator_capabilities + " -"));
  const std::vector<Frame> reply = client.frames(1, 10s);
  if (reply.size() != 1 || reply[0].type != 9001) {
    refusal = reply.empty() ? "nothing" : std::to_string(reply[0].type) + " " + reply[0].payload;
    return;
  }
  // "version srv nonce capabilities abbr"
  std::vector<std::string> fields;
  // Splits at every single space, so a doubled or trailing space yields an empty field and changes
  // the count checked below. With "1 s n c -" the last search finds no space, min gives the size
  // 9, "-" is pushed and at becomes 10, which ends the loop.
  for (std::size_t at = 0; at <= reply[0].payload.size();) {
    const std::size_t space = std::min(reply[0].payload.find(' ', at), reply[0].payload.size());
    fields.push_back(reply[0].payload.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() != 5 || fields[1] != server) {
    refusal = "9001 " + reply[0].payload;
    return;
  }
  transcript.acceptor = fields[1];
  transcript.acceptor_nonce = fields[2];
  transcript.acceptor_capabilities = fields[3];
  transcript.acceptor_abbreviation = fields[4];
  client.send(frame_bytes(9002, guild_proof(key, "initiator", transcript)));
  const std::vector<Frame> answer = client.frames(1, 10s);
  // The expected answer is computed from the same transcript and key, so a peer with another key,
  // or one that saw other fields, does not match.
  proved = answer.size() == 1 && answer[0] == Frame{9003, guild_proof(key, "acceptor", transcript)};
  if (!proved) {
    refusal = answer.empty() ? "nothing" : std::to_string(answer[0].type) + " " + answer[0].payload;
  }
}

// Reads the whole operation log anew each round and counts from zero. Settled means that each
// outbound dial has its outcome and one more session came up than went down. If both servers dial
// at once, one side may log 1 dial, 1 outcome and 2 up; it settles when the surplus session ends,
// 2 == 1 + 1. A log without lines for the peer is not settled, as 0 != 0 + 1.
bool wait_until_guild_settled(const std::filesystem::path& root, const std::string& peer,
                              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string of_peer = "\"peer\":\"" + peer + "\"";
  for (;;) {
    std::size_t dials = 0;
    std::size_t outcomes = 0;
    std::size_t up = 0;
    std::size_t down = 0;
    for (const std::string& line : operation_log_lines(root)) {
      if (line.find(of_peer) == std::string::npos) {
        continue;
      }
      const bool outbound = line.find("\"direction\":\"outbound\"") != std::string::npos;
      const auto is = [&](const char* key) {
        return line.find(std::string("\"messageKey\":\"") + key + "\"") != std::string::npos;
      };
      if (is("guild.dialing")) {
        ++dials;
      } else if (is("guild.connected")) {
        ++up;
        // An inbound session has no dial line on this side, so it counts as up but not as an
        // outcome; otherwise the outcomes could outnumber the dials.
        outcomes += outbound ? 1 : 0;
      } else if (is("guild.refused") || is("guild.failed")) {
        outcomes += outbound ? 1 : 0;
      } else if (is("guild.disconnected")) {
        ++down;
      }
    }
    if (dials == outcomes && up == down + 1) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "guild sessions with " << peer << " never settled: " << dials << " dials, "
                    << outcomes << " outcomes, " << up << " up, " << down << " down";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

GuildDelayedPipe::GuildDelayedPipe(unsigned short target, bool gated)
    : target_(target), open_(!gated) {
  // The address keeps port 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last because run uses the listener from its first line.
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
  // Set before the join, since run looks at it in each waiting loop. Copying does not look at it,
  // so a connected side must have closed by now or the join blocks.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The listener is closed only after the join, so the thread cannot poll or accept on a
  // descriptor number that has been given to something else.
  thread_.join();
  ::close(listener_);
}

// Carries a single connection: accept it, hold it until the gate opens, connect to the target,
// then copy both ways until both directions end.
void GuildDelayedPipe::run() {
  pollfd waiting{listener_, POLLIN, 0};
  // The 100 ms limit lets the loop notice stopping_ even when nobody connects.
  while (!stopping_ && ::poll(&waiting, 1, 100) == 0) {
  }
  if (stopping_) {
    return;
  }
  const int near = ::accept(listener_, nullptr, nullptr);
  if (near < 0) {
    return;
  }
  // The near side is already connected here and may send; its bytes wait in the socket buffers
  // until the gate opens.
  while (!stopping_ && !open_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int far = -1;
  // The target may not be listening yet, as start_pair launches south before north, so a failed
  // connect is closed and tried again.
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
    // Each direction blocks in its own read, so they need two threads. Both must have finished
    // before either descriptor is closed.
    std::thread back([near, far] { gp::copy_until_end(far, near); });
    gp::copy_until_end(near, far);
    back.join();
    ::close(far);
  }
  ::close(near);
}

// A failed ASSERT returns from this function only, so a caller has to check HasFailure before it
// goes on, as run_seed does.
void GuildPairTest::start_connected_pair(const std::string& name, const std::string& key) {
  ASSERT_TRUE(start_pair(name, key, key));
  ASSERT_TRUE(wait_for_err(*north_.process, "KESTRUM_GUILD_CONNECTED peer=south.example",
                           std::chrono::seconds(30)));
  ASSERT_TRUE(wait_for_err(*south_.process, "KESTRUM_GUILD_CONNECTED peer=north.example",
                           std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until_guild_settled(north_.root, "south.example"));
  ASSERT_TRUE(wait_until_guild_settled(south_.root, "north.example"));
}

// The order matters: both roots and ports exist before any SQL, because each database names the
// way to the other server, and all SQL runs before the launches. Different keys may be given to
// the two sides. False means that a failure has already been recorded.
bool GuildPairTest::start_pair(const std::string& name, const std::string& north_key,
                               const std::string& south_key, bool gated) {
  for (Server* server : {&north_, &south_}) {
    const std::string which = server == &north_ ? "north" : "south";
    // canonical throws for a path that does not exist, so the scratch directory must have been
    // made by then.
    server->scratch = std::filesystem::canonical(fresh_scratch(name + "-" + which));
    server->root = server->scratch / "root";
    const auto init = init_data_root(server->root);
    if (init.exit_code != 0) {
      ADD_FAILURE() << "init of " << which << " failed:\n" << init.err;
      return false;
    }
    server->port = free_loopback_port();
  }
  pipe_.emplace(north_.port, gated);
  unsigned short north_dials = south_.port;
  if (gated) {
    north_gate_.emplace(south_.port, true);
    north_dials = north_gate_->port();
  }
  const auto database = [](const Server& s) { return s.root / "main.sqlite"; };
  sqlite_exec(database(north_),
              gp::named_settings_sql(north_.port, "north.example") +
                  guild_peer_sql(database(north_), "south.example", north_dials, north_key));
  for (const ExtraPeer& extra : north_extra_peers_) {
    sqlite_exec(database(north_),
                guild_peer_sql(database(north_), extra.name, free_loopback_port(), extra.key));
  }
  sqlite_exec(database(south_), gp::named_settings_sql(south_.port, "south.example") +
                                    guild_peer_sql(database(south_), "north.example", pipe_->port(), south_key));
  // Runs after the settings and peer rows are in, so a test's own SQL can change them.
  if (!both_servers_sql_.empty()) {
    sqlite_exec(database(north_), both_servers_sql_);
    sqlite_exec(database(south_), both_servers_sql_);
  }
  for (Server* server : {&south_, &north_}) {
    if (!launch(*server)) {
      return false;
    }
  }
  return true;
}

// Also restarts a server after a kill: the data root and port stay, and with them its accounts and
// peers. The admin port is 0, hence chosen anew at each start, and must be read again from the new
// process's output.
bool GuildPairTest::launch(Server& server) {
  server.process.emplace(kestrum_binary(),
                         std::vector<std::string>{"serve", "--data-root", server.root.string(),
                                                  "--admin-bind", "127.0.0.1:0"},
                         server.scratch);
  if (!wait_for_err(*server.process, kVersionLine)) {
    ADD_FAILURE() << (&server == &north_ ? "north" : "south") << " did not start:\n"
                  << server.process->err_so_far();
    return false;
  }
  return true;
}

// Tries a fresh login every 200 ms until one is answered with 3. It records no failure on timeout,
// and a limit of zero returns false without a try.
bool GuildPairTest::wait_until_serving(const Server& server, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Client probe(server.port);
    if (login_answer(probe, "e2eprobe", "anything") == 3) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Call it after start_pair, which creates the pipe; the north gate exists only for a gated pair.
void GuildPairTest::open_gates() {
  pipe_->open();
  if (north_gate_) {
    north_gate_->open();
  }
}

// Does nothing for a server already stopped, so stop_pair can run in a test and again in TearDown.
// A process held by SIGSTOP must be continued first: SIGINT stays pending while it is held, and
// wait would not return.
void GuildPairTest::stop(Server& server) {
  if (server.process) {
    server.process->signal(SIGINT);
    const auto result = server.process->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    server.err = result.err;
    server.process.reset();
  }
}

// The servers go first: their exit closes the sockets, which ends the copying that the pipes'
// destructors wait for.
void GuildPairTest::stop_pair() {
  stop(north_);
  stop(south_);
  pipe_.reset();
  north_gate_.reset();
}

void GuildPairTest::TearDown() {
  // Stopping comes before the check, so that a bad exit code counts as a failure too and both
  // servers' output has been saved for the message.
  stop_pair();
  if (HasFailure()) {
    ADD_FAILURE() << "north wrote:\n" << north_.err << "\nsouth wrote:\n" << south_.err;
  }
}

} // namespace kestrum::e2e
