#pragma once

// The password-reset mail job of the account services: issues a temporary password for a
// registered account and mails it to the account's recovery address. An operator starts
// it from a channel window (">admin passmail <nick>").
//
// The mail job itself (account lookup, the requester's rights over the account, the
// temporary password, the mail texts, SMTP, the audit record) is not built yet:
// UnavailablePasswordResetMail answers failure for every request, so the command answers
// its failure text. The real job replaces that stand-in here and keeps the interface.
//
// Thread-safe; the job runs its blocking work off the caller's thread.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct PasswordResetMailRequest {
  UserLevel requester_level = UserLevel::User;
  std::string requester;  // the requester's nickname
  std::string target;     // the nickname as typed
  std::string target_key; // its key form (full Unicode lower-casing)
  std::uint64_t now = 0;  // Unix seconds; 0 when the clock reads before 1970
  ProtocolLanguage language = ProtocolLanguage::Japanese;
};

class PasswordResetMailJob {
public:
  virtual ~PasswordResetMailJob() = default;
  // True when the mail was sent; false for any failure (no account, no recovery
  // address, not allowed, the mail not sent), which the job logs itself.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send(PasswordResetMailRequest request) const = 0;
};

// The stand-in until the mail job is built: every request fails.
class UnavailablePasswordResetMail final : public PasswordResetMailJob {
public:
  [[nodiscard]] boost::asio::awaitable<bool> send(PasswordResetMailRequest request) const override;
};

} // namespace kestrum
