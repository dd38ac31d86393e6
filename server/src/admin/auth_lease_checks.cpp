/*
 * Guards long responses chunk by chunk: the sink asks its keeper, which tries the in-memory rule
 * first and the stored credential only when needed. Once the lapse flag is set, later calls return
 * false without another recheck.
 */
#include "admin/auth_lease_checks.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// A match whose revision moved before it could be recorded is tried again this often.
constexpr int kConfirmAttempts = 2;

} // namespace

bool exposure_admits_peer(const AdminAccess& access, const boost::asio::ip::address& peer) {
  return peer_within_exposure(access.exposure, peer);
}

// With no access state, a session lease skips the exposure test and a lease without a session
// needs only a loopback peer.
bool lease_is_active(const AuthLease& lease) {
  if (!lease.peer()) {
    return false;
  }
  const boost::asio::ip::address peer = lease.peer()->address();
  const std::shared_ptr<const AdminAccessState>& access = lease.access();
  if (!lease.session()) {
    return is_loopback_peer(peer) && (!access || !access->snapshot().password_protected);
  }
  return lease.session()->is_live() && (!access || exposure_admits_peer(access->snapshot(), peer));
}

// The last initializer reads `lease_`, not the moved-from parameter, so `lease_` must stay
// declared before `confirmed_at_`.
LeaseKeeper::LeaseKeeper(std::shared_ptr<const AuthLease> lease, AdminClock clock)
    : lease_(std::move(lease)), clock_(std::move(clock)), confirmed_at_(lease_->checked_at()) {}

asio::awaitable<bool> LeaseKeeper::holds() {
  if (lapsed_ || !lease_is_active(*lease_)) {
    lapsed_ = true;
    co_return false;
  }
  const std::shared_ptr<SessionLease>& session = lease_->session();
  if (!session) {
    co_return true;
  }
  if (clock_() - confirmed_at_ < lease_->revalidation_interval() && session->is_current()) {
    co_return true;
  }
  for (int attempt = 0; attempt < kConfirmAttempts; ++attempt) {
    const CredentialRecheck check = co_await recheck_lease_credential(lease_);
    if (check.kind == CredentialRecheck::Kind::NoMatch) {
      // The credential was replaced: no holder of this session goes on.
      session->end();
      break;
    }
    if (check.kind != CredentialRecheck::Kind::Match) {
      break;
    }
    confirmed_at_ = clock_();
    // The recheck may have suspended this coroutine, and the session or the exposure can change
    // meanwhile, so the rule is applied again.
    if (!lease_is_active(*lease_)) {
      break;
    }
    if (session->confirm(check.revision)) {
      co_return true;
    }
  }
  lapsed_ = true;
  co_return false;
}

asio::awaitable<bool> LeaseGuardedSink::write(std::string_view chunk) {
  const bool holds = co_await keeper_.holds();
  if (!holds) {
    co_return false;
  }
  co_return co_await inner_.write(chunk);
}

} // namespace kestrum
