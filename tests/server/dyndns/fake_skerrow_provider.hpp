#pragma once

// A scripted stand-in for the dynamic DNS provider on a loopback address with an
// ephemeral port (HTTPS with a certificate of the test's own when given one, else plain
// HTTP): it answers each HTTP request with the next scripted answer (the last
// one again once the script is used up) and records what it was sent. An answer marked
// `stall` reads the request and then says nothing until the provider is stopped. One
// thread, blocking sockets, one request per connection (it closes after answering).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "encoding/ascii_case.hpp"

namespace kestrum::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;

  ScriptedAnswer(int status_in = 200, std::string body_in = {},
                 std::vector<std::pair<std::string, std::string>> headers_in = {},
                 bool stall_in = false)
      : status(status_in), body(std::move(body_in)), headers(std::move(headers_in)),
        stall(stall_in) {}
};

struct ReceivedRequest {
  std::string method;
  std::string target; // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (encoding::ascii_iequals(key, name)) {
        return value;
      }
    }
    return {};
  }
};

// The certificate chain and key (PEM) a TLS provider presents; its origin then names
// "localhost", which the certificate must list.
struct FakeProviderTls {
  std::string chain_pem;
  std::string key_pem;
};

// Answers a request by what it asks (for peers whose requests come in no fixed order).
using FakeResponder = std::function<ScriptedAnswer(const ReceivedRequest&)>;

class FakeSkerrowProvider {
public:
  explicit FakeSkerrowProvider(FakeResponder responder)
      : FakeSkerrowProvider(std::vector<ScriptedAnswer>{}) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // `ipv6` listens on [::1] only, else on 127.0.0.1 only.
  explicit FakeSkerrowProvider(std::vector<ScriptedAnswer> script, bool ipv6 = false,
                               SSL_CTX* tls = nullptr)
      : script_(std::move(script)), ipv6_(ipv6), tls_(tls) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener_, 0);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      const int only = 1;
      (void)::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin6_port);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t length = sizeof address;
      (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }

  // A provider that speaks HTTPS with `tls` (IPv4 loopback).
  FakeSkerrowProvider(std::vector<ScriptedAnswer> script, const FakeProviderTls& tls)
      : FakeSkerrowProvider(std::move(script), false, tls_context(tls)) {}

  FakeSkerrowProvider(const FakeSkerrowProvider&) = delete;
  FakeSkerrowProvider& operator=(const FakeSkerrowProvider&) = delete;

  ~FakeSkerrowProvider() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(tls_);
  }

  [[nodiscard]] std::string origin() const {
    if (tls_ != nullptr) {
      return fmt::format("https://localhost:{}", port_);
    }
    return ipv6_ ? fmt::format("http://[::1]:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
  }

  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  static SSL_CTX* tls_context(const FakeProviderTls& tls) {
    (void)std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the test

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* chain = BIO_new_mem_buf(tls.chain_pem.data(), static_cast<int>(tls.chain_pem.size()));
    X509* certificate = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    BIO_free(chain);
    BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    EXPECT_EQ(SSL_CTX_use_certificate(context, certificate), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context, key), 1);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return context;
  }

  // Waits up to 50 ms for `fd` to be readable, so the loop sees stop_ in time.
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 50) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_)) {
        continue;
      }
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        continue;
      }
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) != 1) { // a client that refused the certificate
          SSL_free(ssl);
          ::close(connection);
          continue;
        }
      }
      ssl_ = ssl;
      handle(connection);
      if (ssl != nullptr) {
        (void)SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ssl_ = nullptr;
      ::close(connection);
    }
  }

  // Reads one request: the head up to the blank line, then Content-Length bytes.
  bool read_request(int connection, ReceivedRequest& request) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    while (!stop_) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) {
        break;
      }
      if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && !readable(connection)) {
        continue;
      }
      const ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                          : ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return false;
      }
      data.append(buffer, static_cast<std::size_t>(got));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        parse_head(data.substr(0, head_end), request);
        const std::string length = request.header("Content-Length");
        wanted = length.empty() ? 0 : std::stoul(length);
      }
    }
    if (head_end == std::string::npos) {
      return false;
    }
    request.body = data.substr(head_end + 4, wanted);
    return true;
  }

  static void parse_head(const std::string& head, ReceivedRequest& request) {
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t value_at = colon + 1;
        while (value_at < line.size() && line[value_at] == ' ') {
          ++value_at;
        }
        request.headers.emplace_back(line.substr(0, colon), line.substr(value_at));
      }
    }
  }

  void handle(int connection) {
    ReceivedRequest request;
    if (!read_request(connection, request)) {
      return;
    }
    ScriptedAnswer answer;
    FakeResponder responder;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer = script_.empty() ? ScriptedAnswer{} : script_[std::min(next_, script_.size() - 1)];
      ++next_;
      responder = responder_;
    }
    if (responder) {
      answer = responder(request);
    }
    if (answer.stall) {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
    std::string reply = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\nConnection: close\r\n",
                                    answer.status, answer.body.size());
    for (const auto& [name, value] : answer.headers) {
      reply += fmt::format("{}: {}\r\n", name, value);
    }
    reply += "\r\n" + answer.body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t wrote =
          ssl_ != nullptr
              ? SSL_write(ssl_, reply.data() + sent, static_cast<int>(reply.size() - sent))
              : ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }

  std::vector<ScriptedAnswer> script_;
  FakeResponder responder_;
  bool ipv6_ = false;
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr; // the connection being served, on the serving thread only
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::size_t next_ = 0;
  std::thread thread_;
};

} // namespace kestrum::testing
