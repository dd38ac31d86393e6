#pragma once

// Administrator sessions, held in memory only (a restart signs everybody out).
//
// A sign-in draws two independent 32-byte random values: the session token, which the
// browser keeps in the cookie "kestrum_admin_session", and the anti-forgery token,
// which the page sends back in the header "x-kestrum-csrf" on every state-changing
// request. Both travel as 64 lower-case hexadecimal digits. The store keeps only the
// SHA-256 of the raw token bytes, so a copy of its memory opens no session.
//
// A session lives 1800 s after its sign-in or its last session query (GET
// /api/v1/auth/session); ordinary API requests never extend it. At most 256 live
// sessions exist; a sign-in beyond that is refused rather than evicting a live one.
// Expired or revoked sessions are purged on every create and lookup.
//
// Each session has one SessionLease, shared by the requests and event streams admitted
// under it: it ends when the session expires, is signed out or its credential changes,
// and an ended lease never comes back.
//
// The credential re-check (recheck_admin_credential) compares the stored password
// hash's digest with the one the session was opened under, on the blocking-work pool,
// at most as many at once as the middleware permits allow (a request that finds none
// free is told "busy" at once). The authentication revision clock of the main store is
// read before and after: odd (a credential write runs) or moved means "busy", never
// "no match", so a session is only dropped on a real change.
//
// Tokens, digests and anti-forgery values are compared in constant time and never
// written to a log. Thread-safe: one mutex over the map, one per lease for its expiry;
// no lock is held across a suspension.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_auth_types.hpp"
#include "async/async_semaphore.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

using TokenBytes = std::array<std::uint8_t, 32>;
// The monotonic clock, injectable for tests.
using AdminClock = std::function<std::chrono::steady_clock::time_point()>;
[[nodiscard]] AdminClock steady_admin_clock();

inline constexpr std::string_view kAdminSessionCookie = "kestrum_admin_session";
inline constexpr std::string_view kAdminCsrfHeader = "x-kestrum-csrf";
inline constexpr std::string_view kClearingSessionCookie =
    "kestrum_admin_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

// 64 hexadecimal digits in either case as 32 bytes; none for anything else.
[[nodiscard]] std::optional<TokenBytes> decode_token_hex(std::string_view text);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string encode_token_hex(const TokenBytes& bytes);
[[nodiscard]] TokenBytes token_digest(const TokenBytes& token);
[[nodiscard]] bool tokens_equal(const TokenBytes& left, const TokenBytes& right) noexcept;

// The first "kestrum_admin_session=" piece of the Cookie headers, in order; values that
// are not visible ASCII (or tab) are skipped. The text after "=" may be empty.
[[nodiscard]] std::optional<std::string>
session_token_from_cookies(const boost::beast::http::fields& headers);

// The Set-Cookie value for `token`: "kestrum_admin_session=<token>; Path=/; HttpOnly;
// SameSite=Strict; Max-Age=<seconds, at least 1>" and "; Secure" when `secure`. None
// when the token holds a control character.
[[nodiscard]] std::optional<std::string> session_cookie_header(std::string_view token,
                                                               std::uint64_t lifetime_seconds,
                                                               bool secure);

class SessionLease {
public:
  SessionLease(std::shared_ptr<const AuthRevisionClock> revisions,
               std::chrono::steady_clock::time_point expiry, AdminClock clock)
      : revisions_(std::move(revisions)), clock_(std::move(clock)), expiry_(expiry) {}

  // Active and not yet expired.
  [[nodiscard]] bool is_live() const;
  // Live, and `revision` is even and still the clock's current value: then it becomes
  // the confirmed revision.
  [[nodiscard]] bool confirm(std::uint64_t revision);
  // Live, and the clock is even and still at the confirmed revision: nothing about the
  // credential has changed since the last confirmation.
  [[nodiscard]] bool is_current() const;
  // Ends the lease for good.
  void end() noexcept { active_.store(false, std::memory_order_release); }
  // Moves the expiry to now + `lifetime` when live and that is later; false when the
  // lease is no longer live.
  [[nodiscard]] bool extend(std::chrono::seconds lifetime);

  [[nodiscard]] std::uint64_t confirmed_revision() const noexcept {
    return confirmed_.load(std::memory_order_acquire);
  }

private:
  std::shared_ptr<const AuthRevisionClock> revisions_;
  AdminClock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point expiry_;
  std::atomic<std::uint64_t> confirmed_{0};
  std::atomic<bool> active_{true};
};

struct AdminSessionEntry {
  std::string username; // as stored with the credential
  CredentialFingerprint fingerprint{};
  std::shared_ptr<SessionLease> lease;
  TokenBytes csrf{};
};

struct AdminSessionLimits {
  std::size_t capacity = 256;
  std::chrono::seconds lifetime{1800};
};

// A new session's texts for the browser.
struct CreatedAdminSession {
  std::string token; // cookie value
  std::string csrf;  // x-kestrum-csrf value
};

enum class SessionRefusal : std::uint8_t { Full, RandomFailed };

class AdminSessionStore {
public:
  AdminSessionStore(std::shared_ptr<const AuthRevisionClock> revisions, AdminSessionLimits limits,
                    AdminClock clock = steady_admin_clock());

  [[nodiscard]] std::expected<CreatedAdminSession, SessionRefusal>
  create(std::string username, const CredentialFingerprint& fingerprint);
  // A copy of the live entry of `digest`.
  [[nodiscard]] std::optional<AdminSessionEntry> lookup(const TokenBytes& digest);
  // Extends the session of `digest`; false when it is gone.
  [[nodiscard]] bool refresh(const TokenBytes& digest);
  // Removes the session and ends its lease (and so every stream held under it).
  void remove(const TokenBytes& digest);

  [[nodiscard]] const AdminSessionLimits& limits() const noexcept { return limits_; }

private:
  struct DigestHash {
    std::size_t operator()(const TokenBytes& digest) const noexcept;
  };
  void purge_dead_locked();

  std::shared_ptr<const AuthRevisionClock> revisions_;
  AdminSessionLimits limits_;
  AdminClock clock_;
  std::mutex mutex_;
  std::unordered_map<TokenBytes, AdminSessionEntry, DigestHash> sessions_;
};

// What the middleware's credential re-check answers.
struct CredentialRecheck {
  enum class Kind : std::uint8_t { Match, NoMatch, Busy, Failed };
  Kind kind = Kind::Failed;
  std::string username;    // Match: as stored now
  std::uint64_t revision = 0; // Match: the clock value the check saw
};

// The stored credential still has `fingerprint`: see the file comment. `permits` is
// taken without waiting.
[[nodiscard]] boost::asio::awaitable<CredentialRecheck>
recheck_admin_credential(CredentialFingerprint fingerprint, Database db, AsyncSemaphore permits,
                         BlockingPool* pool);

// An admission, kept by requests and event streams so it can be checked again.
class AuthLease {
public:
  // `access` null: the exposure rule is not applied (a lease made without a listener).
  AuthLease(Database db, AsyncSemaphore permits, BlockingPool* pool,
            std::optional<boost::asio::ip::tcp::endpoint> peer,
            std::shared_ptr<const AdminAccessState> access,
            std::optional<AuthenticatedAdmin> session_admin,
            std::shared_ptr<SessionLease> session, std::chrono::seconds revalidation,
            std::chrono::steady_clock::time_point checked_at)
      : db_(std::move(db)), permits_(std::move(permits)), pool_(pool), peer_(std::move(peer)),
        access_(std::move(access)), session_admin_(std::move(session_admin)),
        session_(std::move(session)), revalidation_(revalidation), checked_at_(checked_at) {}

  [[nodiscard]] const std::optional<boost::asio::ip::tcp::endpoint>& peer() const noexcept {
    return peer_;
  }
  [[nodiscard]] const std::shared_ptr<const AdminAccessState>& access() const noexcept {
    return access_;
  }
  // None for a bypass admission.
  [[nodiscard]] const std::shared_ptr<SessionLease>& session() const noexcept {
    return session_;
  }
  [[nodiscard]] std::chrono::seconds revalidation_interval() const noexcept {
    return revalidation_;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point checked_at() const noexcept {
    return checked_at_;
  }

  friend boost::asio::awaitable<CredentialRecheck>
  recheck_lease_credential(std::shared_ptr<const AuthLease> lease);

private:
  Database db_;
  AsyncSemaphore permits_;
  BlockingPool* pool_;
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
  std::shared_ptr<const AdminAccessState> access_;
  std::optional<AuthenticatedAdmin> session_admin_;
  std::shared_ptr<SessionLease> session_;
  std::chrono::seconds revalidation_;
  std::chrono::steady_clock::time_point checked_at_;
};

// recheck_admin_credential for the lease's session; Failed for a bypass lease.
[[nodiscard]] boost::asio::awaitable<CredentialRecheck>
recheck_lease_credential(std::shared_ptr<const AuthLease> lease);

} // namespace kestrum
