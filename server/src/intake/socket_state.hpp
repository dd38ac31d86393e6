#pragma once

// What Asio keeps about a socket that it has no call to be told without a system call of
// its own. An accepted descriptor made non-blocking by the accept itself needs no ioctl to
// be made so again, and one that is nobody's duplicate leaves the poll set by its close
// alone, with no call to remove it first. Asio holds both as bits of its socket state,
// reached here through the socket's protected implementation (the one way in); with
// another Boost than the one these bits were read from, the calls fall back to Asio's own
// (system calls and all).

#include <boost/asio/ip/tcp.hpp>

namespace kestrum {

// Records that `stream`'s descriptor is non-blocking already and no duplicate (an
// accept4 with SOCK_NONBLOCK made it); false when it could not be recorded, and the
// socket is then left as Asio set it.
bool adopt_accepted_descriptor(boost::asio::ip::tcp::socket& stream) noexcept;

// Sets the mode the socket's own synchronous calls run in, as `non_blocking(on)` does,
// with no system call when the descriptor is non-blocking already.
void set_user_non_blocking(boost::asio::ip::tcp::socket& stream, bool on) noexcept;

} // namespace kestrum
