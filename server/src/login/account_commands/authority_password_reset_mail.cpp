#include "login/account_commands/authority_password_reset_mail.hpp"

namespace kestrum {

boost::asio::awaitable<bool> AuthorityPasswordResetMail::send(PasswordResetMailRequest request) const {
  if (!authority_) {
    co_return false;
  }
  const auto sent = co_await authority_->send_password_reissue_mail(
      nullptr, request.target, request.requester, request.language, request.now);
  co_return sent.value_or(false);
}

} // namespace kestrum
