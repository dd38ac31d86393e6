#include "admin/admin_session_store.hpp"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "documents/admin_api/request_body.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "persistence/admin/admin_sign_in.hpp"

namespace kestrum {
namespace {

namespace http = boost::beast::http;

std::optional<TokenBytes> random_token() {
  TokenBytes token{};
  if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
    return std::nullopt;
  }
  return token;
}

} // namespace

AdminClock steady_admin_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::optional<TokenBytes> decode_token_hex(std::string_view text) {
  TokenBytes bytes{};
  if (text.size() != bytes.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = encoding::hex_digit_value(text[2 * i]);
    const int low = encoding::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string encode_token_hex(const TokenBytes& bytes) {
  return encoding::lower_hex(bytes);
}

TokenBytes token_digest(const TokenBytes& token) {
  TokenBytes digest{};
  SHA256(token.data(), token.size(), digest.data());
  return digest;
}

bool tokens_equal(const TokenBytes& left, const TokenBytes& right) noexcept {
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::optional<std::string> session_token_from_cookies(const http::fields& headers) {
  const auto [first, last] = headers.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (!admin_api::is_visible_header_text(value)) {
      continue;
    }
    std::string_view rest = value;
    for (;;) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view piece = admin_api::trim_http_blanks(rest.substr(0, semicolon));
      const std::size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == kAdminSessionCookie) {
        return std::string(piece.substr(equals + 1));
      }
      if (semicolon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> session_cookie_header(std::string_view token,
                                                 std::uint64_t lifetime_seconds, bool secure) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (encoding::is_ascii_control(byte) && byte != '\t') {
      return std::nullopt;
    }
  }
  std::string cookie(kAdminSessionCookie);
  cookie += '=';
  cookie += token;
  cookie += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";
  cookie += std::to_string(lifetime_seconds == 0 ? 1 : lifetime_seconds);
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

// ---- SessionLease ------------------------------------------------------------------

bool SessionLease::is_live() const {
  if (!active_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  return clock_() < expiry_;
}

bool SessionLease::confirm(std::uint64_t revision) {
  if (!is_live() || revision % 2 != 0 || revisions_->current() != revision) {
    return false;
  }
  confirmed_.store(revision, std::memory_order_release);
  return true;
}

bool SessionLease::is_current() const {
  const std::uint64_t revision = revisions_->current();
  return is_live() && revision % 2 == 0 && revision == confirmed_.load(std::memory_order_acquire);
}

bool SessionLease::extend(std::chrono::seconds lifetime) {
  if (!active_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (now >= expiry_) {
    return false;
  }
  expiry_ = std::max(expiry_, now + lifetime);
  return true;
}

// ---- AdminSessionStore ---------------------------------------------------------------

std::size_t AdminSessionStore::DigestHash::operator()(const TokenBytes& digest) const noexcept {
  // The digest is already uniformly distributed.
  std::size_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

AdminSessionStore::AdminSessionStore(std::shared_ptr<const AuthRevisionClock> revisions,
                                     AdminSessionLimits limits, AdminClock clock)
    : revisions_(std::move(revisions)), limits_(limits), clock_(std::move(clock)) {
  sessions_.reserve(limits_.capacity);
}

void AdminSessionStore::purge_dead_locked() {
  std::erase_if(sessions_, [](const auto& item) {
    if (item.second.lease->is_live()) {
      return false;
    }
    item.second.lease->end();
    return true;
  });
}

std::expected<CreatedAdminSession, SessionRefusal>
AdminSessionStore::create(std::string username, const CredentialFingerprint& fingerprint) {
  const auto token = random_token();
  const auto csrf = random_token();
  if (!token || !csrf) {
    return std::unexpected(SessionRefusal::RandomFailed);
  }
  const auto expiry = clock_() + limits_.lifetime;
  auto lease = std::make_shared<SessionLease>(revisions_, expiry, clock_);
  std::lock_guard lock(mutex_);
  purge_dead_locked();
  if (sessions_.size() >= limits_.capacity) {
    return std::unexpected(SessionRefusal::Full);
  }
  sessions_.insert_or_assign(token_digest(*token), AdminSessionEntry{std::move(username),
                                                                     fingerprint,
                                                                     std::move(lease), *csrf});
  return CreatedAdminSession{encode_token_hex(*token), encode_token_hex(*csrf)};
}

std::optional<AdminSessionEntry> AdminSessionStore::lookup(const TokenBytes& digest) {
  std::lock_guard lock(mutex_);
  purge_dead_locked();
  const auto found = sessions_.find(digest);
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool AdminSessionStore::refresh(const TokenBytes& digest) {
  const auto entry = lookup(digest);
  return entry && entry->lease->extend(limits_.lifetime);
}

void AdminSessionStore::remove(const TokenBytes& digest) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(digest);
  if (found != sessions_.end()) {
    found->second.lease->end();
    sessions_.erase(found);
  }
}

// ---- Credential re-check -----------------------------------------------------------

boost::asio::awaitable<CredentialRecheck>
recheck_admin_credential(CredentialFingerprint fingerprint, Database db, AsyncSemaphore permits,
                         BlockingPool* pool) {
  using RecheckKind = CredentialRecheck::Kind;
  const std::shared_ptr<AuthRevisionClock> revisions = db.auth_revision_clock();
  const std::uint64_t before = revisions->current();
  if (before % 2 != 0) {
    co_return CredentialRecheck{RecheckKind::Busy, {}, 0};
  }
  if (permits.is_closed()) {
    co_return CredentialRecheck{RecheckKind::Failed, {}, 0};
  }
  std::optional<SemaphorePermit> permit = permits.try_acquire();
  if (!permit) {
    co_return CredentialRecheck{RecheckKind::Busy, {}, 0};
  }
  // The permit travels into the job, so it is held exactly as long as the read runs.
  auto check = [db = std::move(db), fingerprint, held = std::move(*permit)] {
    return load_admin_identity_if_current(db, fingerprint);
  };
  CredentialRecheck answer;
  try {
    auto identity = co_await pool->run(std::move(check));
    if (!identity) {
      answer.kind = RecheckKind::Failed;
    } else if (!*identity) {
      answer.kind = RecheckKind::NoMatch;
    } else {
      answer.kind = RecheckKind::Match;
      answer.username = std::move((*identity)->username);
    }
  } catch (const std::exception&) {
    answer.kind = RecheckKind::Failed;
  }
  // A credential write that overlapped the read makes its answer worthless either way.
  const std::uint64_t after = revisions->current();
  if (after != before) {
    co_return CredentialRecheck{RecheckKind::Busy, {}, 0};
  }
  answer.revision = before;
  co_return answer;
}

boost::asio::awaitable<CredentialRecheck>
recheck_lease_credential(std::shared_ptr<const AuthLease> lease) {
  if (!lease || !lease->session_ || !lease->session_admin_) {
    co_return CredentialRecheck{CredentialRecheck::Kind::Failed, {}, 0};
  }
  co_return co_await recheck_admin_credential(lease->session_admin_->fingerprint, lease->db_,
                                              lease->permits_, lease->pool_);
}

} // namespace kestrum
