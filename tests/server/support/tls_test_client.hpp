#pragma once

// A TLS client for tests, independent of the server's transport: OpenSSL over memory
// buffers on one blocking loopback socket, so a test decides exactly which bytes reach
// the socket and when (plain frames before the upgrade, the TLS records after it, or
// the records dribbled a few bytes at a time). It accepts any server certificate.
// Header-only, OpenSSL and POSIX only; used from one thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/readable_before.hpp"

namespace kestrum::testing {

class TlsTestClient {
public:
  // Connects to 127.0.0.1:`port`. With `dribble` > 0 every record leaves in pieces of
  // that many bytes, a millisecond apart.
  explicit TlsTestClient(unsigned short port, std::size_t dribble = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), dribble_(dribble) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~TlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // The server name (SNI) the handshake sends; call before it.
  void set_server_name(const std::string& name) { SSL_set_tlsext_host_name(ssl_, name.c_str()); }

  // The first DNS name of the server's certificate, after the handshake; empty without.
  [[nodiscard]] std::string peer_dns_name() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    std::string name;
    auto* names = peer == nullptr ? nullptr
                                  : static_cast<GENERAL_NAMES*>(
                                        X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr && sk_GENERAL_NAME_num(names) > 0 &&
        sk_GENERAL_NAME_value(names, 0)->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = sk_GENERAL_NAME_value(names, 0)->d.dNSName;
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
    X509_free(peer);
    return name;
  }
  [[nodiscard]] int fd() const { return fd_; }

  // Plain bytes straight onto the socket.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Exactly `count` plain bytes from the socket; fewer when it ends or `limit` passes.
  std::string receive_raw(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (out.size() < count && test_sockets::readable_before(fd_, deadline)) {
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (got <= 0) {
        break;
      }
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }

  // The client handshake; false on failure or when `limit` passes.
  bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_);
      if (!flush()) {
        return false;
      }
      if (result == 1) {
        return true;
      }
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !pump(deadline)) {
        return false;
      }
    }
  }

  // Encrypts `plain` in records of at most `record_size` bytes and sends them all at
  // once.
  bool send(std::string_view plain, std::size_t record_size = 16384) {
    while (!plain.empty()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, plain.data(), std::min(plain.size(), record_size), &written) != 1) {
        return false;
      }
      plain.remove_prefix(written);
    }
    return flush();
  }

  // Plaintext until `count` bytes came, the server's close notification, or `limit`.
  std::string receive(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (out.size() < count && !peer_closed_) {
      char chunk[16384];
      std::size_t got = 0;
      ERR_clear_error();
      const int result = SSL_read_ex(ssl_, chunk, std::min(sizeof chunk, count - out.size()), &got);
      (void)flush();
      if (result == 1) {
        out.append(chunk, got);
        continue;
      }
      const int reason = SSL_get_error(ssl_, result);
      if (reason == SSL_ERROR_ZERO_RETURN) {
        peer_closed_ = true;
      } else if (reason != SSL_ERROR_WANT_READ || !pump(deadline)) {
        break;
      }
    }
    return out;
  }

  // Whether the server's close notification came (after any plaintext) within `limit`.
  bool close_notify_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!peer_closed_ && std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (receive(1 << 20, left).empty() && !peer_closed_) {
        break;
      }
    }
    return peer_closed_;
  }

  // Sends this side's close notification.
  bool send_close_notify() {
    (void)SSL_shutdown(ssl_);
    return flush();
  }

private:
  // Moves what the socket holds into the record buffer; false at its end or `deadline`.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (!test_sockets::readable_before(fd_, deadline)) {
      return false;
    }
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return false;
    }
    return BIO_write(in_, chunk, static_cast<int>(got)) == got;
  }

  // Sends every record the library wrote.
  bool flush() {
    char chunk[16384];
    for (;;) {
      const int got = BIO_read(out_, chunk, sizeof chunk);
      if (got <= 0) {
        return true;
      }
      std::string_view records(chunk, static_cast<std::size_t>(got));
      while (!records.empty()) {
        const std::size_t piece = dribble_ == 0 ? records.size() : std::min(dribble_, records.size());
        if (!send_raw(records.substr(0, piece))) {
          return false;
        }
        records.remove_prefix(piece);
        if (dribble_ != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
  }

  int fd_;
  std::size_t dribble_;
  bool connected_ = false;
  bool peer_closed_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

} // namespace kestrum::testing
