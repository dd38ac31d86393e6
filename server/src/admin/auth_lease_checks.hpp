#pragma once

// Whether an admission still holds, for the responses that outlive their request: the
// server-sent event streams and the events socket.
//
// A lease is active while its session is live and the access exposure still admits the
// peer (loopback: 127/8 or ::1; lan: a local network address; external: anybody). A
// lease without a session (the administrator's own machine, admitted without a
// password) is active only for a loopback peer while no password is configured,
// whatever the exposure: a LAN peer never keeps a stream open without a credential.
//
// LeaseKeeper applies the rule before each item a holder sends. Nearly every item
// passes in memory: the lease is fresh while less than its confirmation interval has
// passed since the holder's last confirmation and the credential clock has not moved.
// Otherwise the keeper confirms once against the stored credential (on the
// blocking-work pool, under the middleware's permits, without waiting for one):
// a match confirms the new revision; a replaced credential ends the session for every
// holder; anything else (no permit, a storage error, a credential write under way)
// counts as a lapse. A lapse is final. One keeper per holder; not thread-safe.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "admin/admin_auth_state.hpp"
#include "admin/admin_session_store.hpp"

namespace kestrum {

[[nodiscard]] bool exposure_admits_peer(const AdminAccess& access,
                                        const boost::asio::ip::address& peer);
[[nodiscard]] bool lease_is_active(const AuthLease& lease);

class LeaseKeeper {
public:
  explicit LeaseKeeper(std::shared_ptr<const AuthLease> lease,
                       AdminClock clock = steady_admin_clock());

  // Whether the lease holds now, confirming it when it is not fresh.
  [[nodiscard]] boost::asio::awaitable<bool> holds();

private:
  std::shared_ptr<const AuthLease> lease_;
  AdminClock clock_;
  std::chrono::steady_clock::time_point confirmed_at_;
  bool lapsed_ = false;
};

// What a guarded stream writes through: each chunk is handed on only while the lease
// holds; after a lapse every write answers false, so the stream ends silently.
class LeaseGuardedSink final : public AdminChunkSink {
public:
  LeaseGuardedSink(AdminChunkSink& inner, std::shared_ptr<const AuthLease> lease,
                   AdminClock clock = steady_admin_clock())
      : inner_(inner), keeper_(std::move(lease), std::move(clock)) {}

  boost::asio::awaitable<bool> write(std::string_view chunk) override;

private:
  AdminChunkSink& inner_;
  LeaseKeeper keeper_;
};

} // namespace kestrum
