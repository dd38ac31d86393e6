// The encrypted-stream handshake: the key schedule on fixed inputs (X25519 keys of RFC
// 7748; the expected key material and frames were computed with an independent
// implementation), weak client keys, and the handshake over a loopback connection
// against the test client of e2e/vqs1_test_client.hpp.

#include "transport/vqs1_handshake.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "e2e/hex_text.hpp"
#include "e2e/vqs1_test_client.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using e2e::bytes_of_hex;
using namespace std::chrono_literals;

// Both halves of each key pair are spelled out. The schedule is given only the server's secret and
// must work out kServerPublic itself, so a changed secret needs its public key, the key material
// and the expected frames changed with it.
const std::string kServerSecret =
    bytes_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::string kServerPublic =
    bytes_of_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const std::string kClientSecret =
    bytes_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const std::string kClientPublic =
    bytes_of_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const std::string kClientNonce = bytes_of_hex("101112131415161718191a1b1c1d1e1f");
const std::string kServerNonce = bytes_of_hex("202122232425262728292a2b2c2d2e2f");

// Views the string as a span whose length is part of its type, as the key schedule's parameters
// require. The span borrows the bytes, so the string has to outlive it. The size check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
template <std::size_t N> std::span<const unsigned char, N> fixed(const std::string& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const unsigned char, N>(reinterpret_cast<const unsigned char*>(bytes.data()), N);
}

std::string text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Seals `plaintext` as a whole frame with one of the server's ciphers.
std::string seal_frame_with(Vqs1Cipher& cipher, const std::string& plaintext) {
  // The length counts the ciphertext and the 16-byte tag but not the 4 header bytes: "abc" gives 3
  // + 16 = 19, the 00000013 at the front of the expected frames.
  const std::string header = e2e::big_endian_length(plaintext.size() + 16);
  std::string sealed(plaintext.size() + 16, '\0');
  // A returned error converts to true, so success is the false case. Each call also moves the
  // cipher's counter on.
  EXPECT_FALSE(cipher.seal(header, plaintext, sealed));
  return header + sealed;
}

TEST(Vqs1KeySchedule, FixedInputsGiveTheServerHelloAndTheKeysOfEachDirection) {
  // 5 prefix bytes, 32 key bytes and 16 nonce bytes make the 53 that fixed<53> checks.
  const std::string client_hello = "VQS1C" + kClientPublic + kClientNonce;
  auto keys = derive_vqs1_keys(fixed<32>(kServerSecret), fixed<53>(client_hello),
                               fixed<16>(kServerNonce));
  ASSERT_TRUE(keys);
  const std::string server_hello = text_of(keys->server_hello);
  EXPECT_EQ(server_hello, "VQS1A" + kServerPublic + kServerNonce);

  // okm = client-to-server key, server-to-client key, their two nonce prefixes.
  const std::string okm = bytes_of_hex(
      "c82581a1c03f28b06231344c9cc5b31c8cd71cf351561bcea08f6f2430ac2a86"
      "46eeaf8e2d6138bbc6eae7da2787c4c60be738636e8803c2efa2f7879051c2a1"
      "fc8ec95b6021fbcd");
  // The 72 bytes of okm split as 0-31 and 32-63 for the two keys, 64-67 and 68-71 for the two
  // prefixes. The server opens with the client-to-server half and seals with the other. The keys
  // are not compared directly; the frames below prove them by use.
  EXPECT_EQ(text_of(keys->open.nonce_prefix()), okm.substr(64, 4));
  EXPECT_EQ(text_of(keys->seal.nonce_prefix()), okm.substr(68, 4));
  // Has to be read before any frame is sealed or opened, since that advances the counters.
  EXPECT_EQ(keys->open.counter(), 0U);
  EXPECT_EQ(keys->seal.counter(), 0U);

  // Server-to-client frames: seal key and prefix, counters 0 and 1.
  EXPECT_EQ(seal_frame_with(keys->seal, "abc"),
            bytes_of_hex("0000001306736f9bb35dcdca2b7959b58dd5a5cc834350"));
  // The same plaintext must give different bytes the second time, because the counter is part of
  // the nonce. The two checks depend on running in this order.
  EXPECT_EQ(seal_frame_with(keys->seal, "abc"),
            bytes_of_hex("0000001321cab50d11b55fc12313743769a8c7875da8e0"));

  // A client-to-server frame opens with the open key and prefix.
  const std::string frame = bytes_of_hex("0000001308428251cbe6ce4da36496a4858f5ff7e7bf08");
  // The output is sized beforehand to the plaintext length: a 23-byte frame less 4 header bytes
  // and 16 tag bytes leaves 3.
  std::string opened(3, '\0');
  EXPECT_FALSE(keys->open.open(frame.substr(0, 4), frame.substr(4), opened));
  EXPECT_EQ(opened, "xyz");

  // The test client's mirror of the schedule agrees.
  auto client = e2e::vqs1_client_keys(kClientSecret, client_hello, server_hello);
  ASSERT_TRUE(client);
  // The loopback tests rely on this client, so its keys are tied here to the same independent
  // values as the server's.
  EXPECT_EQ(client->key_material, okm);
  EXPECT_EQ(kVqs1InfoLabel, e2e::kVqs1ClientInfoLabel);
}

// X25519 with a low-order public key gives an all-zero shared secret whatever the other side's
// secret is, so one fixed server secret is enough. The hellos are otherwise well formed, which
// leaves the key as the only reason for refusal.
TEST(Vqs1KeySchedule, LowOrderClientKeysAreWeak) {
  const std::vector<std::string> low_order_points = {
      std::string(32, '\0'),
      bytes_of_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      bytes_of_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      bytes_of_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      bytes_of_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const std::string& point : low_order_points) {
    // The points are raw bytes, so they are printed in escaped form to show which one failed.
    SCOPED_TRACE(::testing::PrintToString(point));
    const std::string client_hello = "VQS1C" + point + kClientNonce;
    auto keys = derive_vqs1_keys(fixed<32>(kServerSecret), fixed<53>(client_hello),
                                 fixed<16>(kServerNonce));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, Vqs1HandshakeError::Kind::WeakKey);
    EXPECT_EQ(error_text(keys.error()), "weak-key");
  }
}

// A loopback connection whose server end has had its 5 hello-prefix bytes consumed, as
// the router leaves it.
struct HandshakeConnection {
  // Declared before the sockets so that it is destroyed after them; they refer to it for their
  // whole life.
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};

  HandshakeConnection() {
    auto [near, far] = testing::loopback_socket_pair(io);
    server = std::move(near);
    client = std::move(far);
  }

  // Works once per connection, because the server socket is moved into the handshake. The prefix
  // read blocks, so the client must already have sent its first 5 bytes or be sending them from
  // another thread.
  std::expected<std::unique_ptr<Vqs1Stream>, Vqs1HandshakeError> run_handshake() {
    std::array<char, 5> prefix{};
    asio::read(server, asio::buffer(prefix));
    EXPECT_EQ(std::string_view(prefix.data(), prefix.size()), "VQS1C");
    return testing::run_coro(io, [this] { return vqs1_server_handshake(std::move(server)); });
  }

  // What the client receives until the server's end closes (or 2 s pass).
  std::string client_receive_all() {
    std::string out;
    for (;;) {
      pollfd waiting{client.native_handle(), POLLIN, 0};
      // The 2 s limit applies to each wait, not to the whole call, and starts again whenever bytes
      // arrive.
      if (::poll(&waiting, 1, 2000) <= 0) {
        return out;
      }
      char chunk[256];
      boost::system::error_code error;
      const std::size_t got = client.read_some(asio::buffer(chunk), error);
      // The end of the connection is reported as an error too, so this is the normal way out, with
      // the bytes gathered so far.
      if (error) {
        return out;
      }
      out.append(chunk, got);
    }
  }
};

TEST(Vqs1ServerHandshake, RefusedHellosEndWithoutAReply) {
  struct Case {
    const char* name;
    std::string sent; // then the client ends its side
    Vqs1HandshakeError::Kind kind;
    std::string_view text;
  };
  const std::string good_hello = "VQS1C" + kClientPublic + kClientNonce;
  const Case cases[] = {
      {"a low-order public key", "VQS1C" + std::string(32, '\0') + kClientNonce,
       Vqs1HandshakeError::Kind::WeakKey, "weak-key"},
      {"52 of the 53 hello bytes", good_hello.substr(0, 52), Vqs1HandshakeError::Kind::Io, "io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeConnection connection;
    asio::write(connection.client, asio::buffer(c.sent));
    // Only the sending side is ended. With 52 bytes sent, 5 go to the prefix and 47 remain where
    // 48 are needed, so the handshake meets the end of the stream instead of waiting for more. The
    // client can still receive, so a reply would be noticed.
    connection.client.shutdown(tcp::socket::shutdown_send);
    auto outcome = connection.run_handshake();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(error_text(outcome.error()), c.text);
    EXPECT_EQ(connection.client_receive_all(), "");
  }
}

TEST(Vqs1ServerHandshake, AHelloInPiecesIsAnsweredAndTheStreamCarriesBothWays) {
  HandshakeConnection connection;
  const std::string hello = e2e::vqs1_client_hello(kClientSecret, kClientNonce);
  // Filled in by the client thread, as is client_received; the test looks at both only after the
  // join.
  std::optional<e2e::Vqs1ClientKeys> client_keys;
  std::string client_received;
  // The client needs its own thread because run_handshake blocks this one until the whole hello
  // has arrived.
  std::thread client([&] {
    // Pieces of 5, 15, 32 and 1 bytes. The first satisfies the prefix read, and the pauses let the
    // handshake meet the other 48 bytes in several parts, the last a single byte.
    for (auto [from, to] : {std::pair{0, 5}, std::pair{5, 20}, std::pair{20, 52}, std::pair{52, 53}}) {
      asio::write(connection.client, asio::buffer(hello.substr(from, to - from)));
      std::this_thread::sleep_for(20ms);
    }
    std::string server_hello(53, '\0');
    asio::read(connection.client, asio::buffer(server_hello));
    client_keys = e2e::vqs1_client_keys(kClientSecret, hello, server_hello);
    if (!client_keys) {
      return;
    }
    asio::write(connection.client, asio::buffer(e2e::vqs1_seal(client_keys->seal, "ping")));
    client_received = connection.client_receive_all();
  });

  auto stream = connection.run_handshake();
  ASSERT_TRUE(stream) << error_text(stream.error());

  std::array<char, 64> buffer{};
  std::size_t count = 0;
  boost::system::error_code error;
  ReadProgress progress = ReadProgress::WouldBlock;
  // A readable socket may hold only part of a frame, in which case read_some reports WouldBlock
  // and the loop waits again.
  while (progress == ReadProgress::WouldBlock) {
    pollfd waiting{(*stream)->socket().native_handle(), POLLIN, 0};
    ASSERT_GT(::poll(&waiting, 1, 5000), 0);
    progress = (*stream)->read_some(buffer, count, error);
  }
  ASSERT_EQ(progress, ReadProgress::Data) << error.message();
  EXPECT_EQ(std::string_view(buffer.data(), count), "ping");

  // The write takes the view by reference and moves it past what it has accepted, so it needs a
  // named variable.
  std::string_view pong = "pong";
  EXPECT_EQ((*stream)->write_all_and_flush(pong, error), WriteProgress::Done);
  // Resets the pointer inside the expected value, which destroys the stream and closes its socket.
  // It comes before the join because the client thread keeps receiving until that close.
  stream->reset();
  client.join();
  ASSERT_TRUE(client_keys);

  // The first server-to-client frame: seal key, seal prefix, counter 0.
  auto frame = e2e::take_vqs1_frame(client_received);
  ASSERT_TRUE(frame);
  EXPECT_EQ(e2e::vqs1_open(client_keys->open, frame->header, frame->sealed), "pong");
  // Opening moved the client's counter from 0 to 1, so exactly one frame was opened.
  EXPECT_EQ(client_keys->open.counter, 1U);
}

} // namespace
} // namespace kestrum
