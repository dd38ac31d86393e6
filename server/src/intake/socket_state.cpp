#include "intake/socket_state.hpp"

#include <boost/version.hpp>

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
constexpr bool kStateReachable = true;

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
#else
constexpr bool kStateReachable = false;
#endif

} // namespace

bool adopt_accepted_descriptor(tcp::socket& stream) noexcept {
  if constexpr (kStateReachable) {
    unsigned char& state = StateAccess::state(stream);
    state = static_cast<unsigned char>((state | internal_non_blocking) & ~possible_dup);
    return true;
  } else {
    boost::system::error_code error;
    (void)stream.non_blocking(true, error);
    (void)stream.non_blocking(false, error);
    return !error;
  }
}

void set_user_non_blocking(tcp::socket& stream, bool on) noexcept {
  if constexpr (kStateReachable) {
    unsigned char& state = StateAccess::state(stream);
    if ((state & internal_non_blocking) != 0) {
      state = static_cast<unsigned char>(on ? (state | user_set_non_blocking)
                                            : (state & ~user_set_non_blocking));
      return;
    }
  }
  boost::system::error_code ignored;
  (void)stream.non_blocking(on, ignored);
}

} // namespace kestrum
