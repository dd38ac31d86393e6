#pragma once

// A scripted stand-in for the dynamic DNS provider on a loopback address with an
// ephemeral port: it answers each HTTP request with the next scripted answer (the last
// one again once the script is used up) and records what it was sent. An answer marked
// `stall` reads the request and then says nothing until the provider is stopped. One
// thread, blocking sockets, one request per connection (it closes after answering).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  explicit FakeSkerrowProvider(std::vector<ScriptedAnswer> script, bool ipv6 = false)
      : script_(std::move(script)), ipv6_(ipv6) {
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

  FakeSkerrowProvider(const FakeSkerrowProvider&) = delete;
  FakeSkerrowProvider& operator=(const FakeSkerrowProvider&) = delete;

  ~FakeSkerrowProvider() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string origin() const {
    return ipv6_ ? fmt::format("http://[::1]:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
  }

  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

private:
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
      handle(connection);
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
      if (!readable(connection)) {
        continue;
      }
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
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
      const ssize_t wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }

  std::vector<ScriptedAnswer> script_;
  FakeResponder responder_;
  bool ipv6_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::size_t next_ = 0;
  std::thread thread_;
};

} // namespace kestrum::testing
