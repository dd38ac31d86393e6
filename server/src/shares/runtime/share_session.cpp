/*
 * Ends a session's share on request and reports a failure as an error id, with an empty result for
 * success.
 */
#include "shares/runtime/share_session.hpp"

#include <utility>

namespace kestrum {

std::optional<std::string> ShareSession::withdraw() {
  if (!shares_) {
    return std::nullopt;
  }
  auto withdrawn = withdraw_share_session(*shares_);
  if (!withdrawn) {
    return std::string(share_error_id(withdrawn.error()));
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>>
withdraw_login_share(std::shared_ptr<ShareSession> state) {
  // A null state counts as a session without a share and gives no error.
  co_return state ? state->withdraw() : std::nullopt;
}

} // namespace kestrum
