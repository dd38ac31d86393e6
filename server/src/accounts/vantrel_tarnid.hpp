#pragma once

// Login by tarnid token: users who come over from the earlier Vantrel server may log in
// with the token that server derived from their user name and the operator's server
// key. The login check asks a `TarnidVerifier` as a fallback when the presented password
// does not match the stored one.

#include <expected>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// Decides whether a password is the tarnid token of a user name. Implementations block
// (they read the settings and open the sealed key) and must be thread-safe: one verifier
// is shared by every login.
class TarnidVerifier {
public:
  virtual ~TarnidVerifier() = default;
  // True when the feature is on and `password` is the token of `user_name`; a failure to
  // read or open the stored key is an error.
  [[nodiscard]] virtual std::expected<bool, AccountStoreError>
  check(std::string_view user_name, std::string_view password) const = 0;
};

// Whether the tarnid login check accepts `password` for `user_name`. Never fails: an error
// of the verifier writes "KESTRUM_VANTREL_TARNID_DEGRADED error_id=storage" and answers
// false.
[[nodiscard]] bool verify_tarnid_login(const TarnidVerifier& verifier, std::string_view user_name,
                                       std::string_view password);

} // namespace kestrum
