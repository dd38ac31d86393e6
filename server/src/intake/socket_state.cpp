#include "intake/socket_state.hpp"

#include <boost/version.hpp>

// The two bits are read from Boost 1.81's reactive socket service; any other Boost (or
// another service) takes Asio's own calls.
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KESTRUM_SOCKET_STATE_REACHABLE 1
#endif

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

#ifdef KESTRUM_SOCKET_STATE_REACHABLE
// A pointer to the protected member, taken where it may be taken, opens it on any
// socket; nothing else of the socket is touched.
struct StateAccess : tcp::socket {
  static unsigned char& state(tcp::socket& stream) noexcept {
    return (stream.*(&StateAccess::impl_)).get_implementation().state_;
  }
};

using asio::detail::socket_ops::internal_non_blocking;
using asio::detail::socket_ops::possible_dup;
using asio::detail::socket_ops::user_set_non_blocking;
#endif

} // namespace

bool adopt_accepted_descriptor(tcp::socket& stream) noexcept {
#ifdef KESTRUM_SOCKET_STATE_REACHABLE
  unsigned char& state = StateAccess::state(stream);
  state = static_cast<unsigned char>((state | internal_non_blocking) & ~possible_dup);
  return true;
#else
  (void)stream; // Asio sets its own mode with its first asynchronous operation
  return false;
#endif
}

void set_user_non_blocking(tcp::socket& stream, bool on) noexcept {
#ifdef KESTRUM_SOCKET_STATE_REACHABLE
  unsigned char& state = StateAccess::state(stream);
  if ((state & internal_non_blocking) != 0) {
    state = static_cast<unsigned char>(on ? (state | user_set_non_blocking)
                                          : (state & ~user_set_non_blocking));
    return;
  }
#endif
  boost::system::error_code ignored;
  (void)stream.non_blocking(on, ignored);
}

} // namespace kestrum
