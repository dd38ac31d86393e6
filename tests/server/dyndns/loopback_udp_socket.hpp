#pragma once

// A UDP socket bound to 127.0.0.1 on a port the system chose, for the scripted SSDP
// responders the gateway discovery tests answer from.

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace kestrum::testing {

struct LoopbackUdpSocket {
  int fd = -1; // the caller's to close
  std::uint16_t port = 0;
};

inline LoopbackUdpSocket bind_loopback_udp() {
  LoopbackUdpSocket bound;
  bound.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  (void)::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound.port = ntohs(address.sin_port);
  return bound;
}

} // namespace kestrum::testing
