/*
 * Checks that the keepalive call stores its switch and both times on a real TCP socket, and that a
 * refused time or a closed descriptor comes back as an error.
 */
#include "platform/socket_keepalive.hpp"

#include <climits>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum {
namespace {

// Reads one option back from the kernel; a failed read is recorded by the expectation and yields
// -1, which matches neither expected time.
int socket_option(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0);
  return value;
}

TEST(SocketKeepalive, SetsTheSwitchAndBothTimesInSeconds) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  EXPECT_FALSE(set_socket_keepalive(socket, 60, 10));
  EXPECT_NE(socket_option(socket, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(socket_option(socket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(socket_option(socket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  // A time the system refuses is the call's error, not a silent change.
  EXPECT_TRUE(set_socket_keepalive(socket, std::uint64_t{1} << 40, 10));
  ::close(socket);
  EXPECT_TRUE(set_socket_keepalive(socket, 60, 10)) << "a closed socket";
}

} // namespace
} // namespace kestrum
