#include "transport/tls_output_flush.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;

// A client connection whose records go to a memory buffer, and a connected loopback
// pair: `sender` takes the records, `receiver` reads them.
class TlsOutputFlushTest : public ::testing::Test {
protected:
  void SetUp() override {
    context_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context_, nullptr);
    ssl_ = SSL_new(context_);
    ASSERT_NE(ssl_, nullptr);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    sender_.connect(acceptor.local_endpoint());
    receiver_ = acceptor.accept();
    sender_.non_blocking(true);
  }
  void TearDown() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  std::string read_exactly(std::size_t count) {
    std::string bytes(count, '\0');
    asio::read(receiver_, asio::buffer(bytes));
    return bytes;
  }

  asio::io_context io_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  asio::ip::tcp::socket sender_{io_};
  asio::ip::tcp::socket receiver_{io_};
};

TEST_F(TlsOutputFlushTest, SendsTheHandshakeRecords) {
  ASSERT_NE(SSL_do_handshake(ssl_), 1); // writes the client hello, then wants the answer
  const std::size_t held = BIO_ctrl_pending(SSL_get_wbio(ssl_));
  ASSERT_GT(held, 0U);
  boost::system::error_code error;
  EXPECT_EQ(flush_tls_output(ssl_, sender_, error), WriteProgress::Done);
  EXPECT_FALSE(error);
  EXPECT_EQ(BIO_ctrl_pending(SSL_get_wbio(ssl_)), 0U);
  const std::string hello = read_exactly(held);
  EXPECT_EQ(hello[0], '\x16') << "a handshake record";
  EXPECT_EQ(flush_tls_output(ssl_, sender_, error), WriteProgress::Done) << "nothing left";
}

TEST_F(TlsOutputFlushTest, KeepsWhatAFullSocketDoesNotTake) {
  std::string records(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i] = static_cast<char>(i * 7);
  }
  ASSERT_EQ(BIO_write(SSL_get_wbio(ssl_), records.data(), static_cast<int>(records.size())),
            static_cast<int>(records.size()));
  boost::system::error_code error;
  ASSERT_EQ(flush_tls_output(ssl_, sender_, error), WriteProgress::Pending);
  EXPECT_FALSE(error);
  std::string received;
  while (received.size() < records.size()) {
    const std::size_t left = BIO_ctrl_pending(SSL_get_wbio(ssl_));
    received += read_exactly(records.size() - received.size() - left);
    (void)flush_tls_output(ssl_, sender_, error);
    ASSERT_FALSE(error);
  }
  EXPECT_EQ(received, records) << "every byte once, in order";
  EXPECT_EQ(flush_tls_output(ssl_, sender_, error), WriteProgress::Done);

  receiver_.close();
  ASSERT_EQ(BIO_write(SSL_get_wbio(ssl_), "x", 1), 1);
  WriteProgress progress = WriteProgress::Done;
  for (int attempt = 0; attempt < 10 && progress != WriteProgress::Failed; ++attempt) {
    ASSERT_EQ(BIO_write(SSL_get_wbio(ssl_), "x", 1), 1);
    progress = flush_tls_output(ssl_, sender_, error);
  }
  EXPECT_EQ(progress, WriteProgress::Failed) << "a closed peer fails the write";
  EXPECT_TRUE(error);
}

} // namespace
} // namespace kestrum
