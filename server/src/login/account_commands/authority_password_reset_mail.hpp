#pragma once

// The password-reset mail job of ">admin passmail" over the login authority: the
// authority's reissue step (send_password_reissue_mail), which also records the audit
// event. True when the mail went out. Thread-safe; the authority outlives the job.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "accounts/login_auth.hpp"
#include "mail/password_reset_mail.hpp"

namespace kestrum {

class AuthorityPasswordResetMail final : public PasswordResetMailJob {
public:
  explicit AuthorityPasswordResetMail(std::shared_ptr<const LoginAuthority> authority)
      : authority_(std::move(authority)) {}
  [[nodiscard]] boost::asio::awaitable<bool> send(PasswordResetMailRequest request) const override;

private:
  std::shared_ptr<const LoginAuthority> authority_;
};

} // namespace kestrum
