// kestrum_login_floor: the system calls an OpenNap login cannot do without, and nothing
// else, as a server of its own: it reads each connection's login frame (2), probes the
// data port the login announces (socket, connect, its pending error, close), answers with
// one write of `WELCOME_BYTES` (an acknowledgement (3), then filler lines of the message
// of the day) and keeps the connection until the client closes it. One thread, one epoll
// loop, no allocation a login. Its CPU a login, read by `kestrum_load --mode login
// --waves W --server-pid PID --port PORT`, is the floor under any server's login of the
// same shape on the same machine. Run by hand only.
//
//   kestrum_login_floor PORT WELCOME_BYTES [no-probe]
//
// `no-probe` leaves the probe out, for what the probe alone costs.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void append_frame(std::string& out, std::uint16_t type, const std::string& payload) {
  const auto length = static_cast<std::uint16_t>(payload.size());
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  out.push_back(static_cast<char>(type >> 8));
  out += payload;
}

std::string welcome_of(std::size_t bytes) {
  std::string out;
  append_frame(out, 3, "anon@floor");
  while (out.size() + 4 < bytes) {
    const std::size_t room = std::min<std::size_t>(bytes - out.size() - 4, 60);
    append_frame(out, 621, std::string(room, 'm'));
  }
  return out;
}

// The data port of a login payload "<nick> <password> <port> ...", or 0.
unsigned data_port_of(const char* payload, std::size_t length) {
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < length && payload[at] != ' ') {
      ++at;
    }
    ++at;
  }
  unsigned port = 0;
  while (at < length && payload[at] >= '0' && payload[at] <= '9') {
    port = port * 10 + static_cast<unsigned>(payload[at++] - '0');
  }
  return port;
}

void probe(const sockaddr_in& peer, unsigned port) {
  if (port == 0 || port > 65535) {
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  sockaddr_in target = peer;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
      errno == EINPROGRESS) {
    int error = 0;
    socklen_t size = sizeof error;
    (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  }
  ::close(fd);
}

struct Client {
  sockaddr_in peer{};
  std::array<char, 1024> buffer{};
  std::size_t filled = 0;
  bool answered = false;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "no-probe") == 0)) {
    std::fprintf(stderr, "usage: kestrum_login_floor PORT WELCOME_BYTES [no-probe]\n");
    return 2;
  }
  const bool probes = argc == 3;
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string welcome = welcome_of(std::strtoul(argv[2], nullptr, 10));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("kestrum_login_floor: listen");
    return 1;
  }
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listener;
  (void)::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen_event);
  std::printf("listening port=%u pid=%d welcome=%zu\n", port, static_cast<int>(::getpid()),
              welcome.size());
  std::fflush(stdout);

  std::unordered_map<int, Client> connections;
  connections.reserve(65536);
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (;;) {
          sockaddr_in peer{};
          socklen_t size = sizeof peer;
          const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted < 0) {
            break;
          }
          (void)::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          connections[accepted].peer = peer;
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.fd = accepted;
          (void)::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
        }
        continue;
      }
      Client& connection = connections[fd];
      const ssize_t got = ::recv(fd, connection.buffer.data() + connection.filled,
                                 connection.buffer.size() - connection.filled, 0);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fd);
          connections.erase(fd);
        }
        continue;
      }
      connection.filled += static_cast<std::size_t>(got);
      if (connection.answered) {
        connection.filled = 0; // what comes after the login is read and dropped
        continue;
      }
      if (connection.filled < 4) {
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(connection.buffer.data());
      const std::size_t length = bytes[0] | (bytes[1] << 8);
      if (connection.filled < 4 + length) {
        continue;
      }
      if (probes) {
        probe(connection.peer, data_port_of(connection.buffer.data() + 4, length));
      }
      (void)::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
      connection.answered = true;
      connection.filled = 0;
    }
  }
}
