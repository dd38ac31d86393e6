#include "admin/password_reset_mail.hpp"

namespace kestrum {

boost::asio::awaitable<bool>
UnavailablePasswordResetMail::send(PasswordResetMailRequest /*request*/) const {
  co_return false;
}

} // namespace kestrum
