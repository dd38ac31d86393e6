/*
 * Checks when an event stream may go on after it has been opened. An AuthLease joins the peer, the
 * current exposure, the signed-in account and its session; LeaseKeeper judges it in memory and
 * confirms it against the database once an interval has passed, and LeaseGuardedSink lets a chunk
 * through only while the lease holds. The fixture's clock, now_, moves only when a test changes
 * it, so passing an interval needs no waiting.
 */
#include "admin/auth_lease_checks.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/admin_auth_middleware.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/admin/admin_sign_in.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Keeps what gets past a guard. It accepts every chunk, so a false result from a guarded write
// comes from the guard.
class LeaseRecordingSink final : public AdminChunkSink {
public:
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    co_return true;
  }
  std::vector<std::string> chunks;
};

class AuthLeaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_.emplace(Database::open(dir_.file("main.sqlite")).value());
    store_password("s3cret");
    // Taken through a sign-in, so it belongs to the hash stored just before. It is not renewed
    // when store_password runs again, and a later replacement leaves it out of date.
    fingerprint_ = check_admin_sign_in(*db_, "Admin", "s3cret").value()->password_hash_digest;
  }

  void store_password(const std::string& password) {
    ASSERT_TRUE(store_admin_access_policy(
        *db_, true, AdminExposure::Lan,
        StoredAdminCredential{"Admin", hash_password(password).value()}, "test"));
  }

  std::shared_ptr<AdminAccessState> access(bool password, AdminExposure exposure) {
    return std::make_shared<AdminAccessState>(
        AdminAccess{password, exposure, ip::tcp::endpoint(ip::make_address("0.0.0.0"), 38080)});
  }

  std::shared_ptr<const AuthLease> lease(const std::string& peer,
                                         std::shared_ptr<const AdminAccessState> exposure,
                                         std::shared_ptr<SessionLease> session) {
    std::optional<AuthenticatedAdmin> admin;
    if (session) {
      admin = AuthenticatedAdmin{"Admin", fingerprint_};
    }
    // The 2 s are the interval after which the lease has to be confirmed again, counted from now_.
    return std::make_shared<const AuthLease>(
        *db_, permits_, &pool_, ip::tcp::endpoint(ip::make_address(peer), 50000),
        std::move(exposure), std::move(admin), std::move(session), 2s, now_);
  }

  std::shared_ptr<SessionLease> session() {
    // The session runs out 1800 s after now_, far beyond the few seconds that the tests add, so
    // expiry does not decide a result.
    auto made = std::make_shared<SessionLease>(db_->auth_revision_clock(), now_ + 1800s,
                                               [this] { return now_; });
    EXPECT_TRUE(made->confirm(db_->auth_revision_clock()->current()));
    return made;
  }

  bool holds(LeaseKeeper& keeper) {
    return testing::run_coro(io_, [&]() { return keeper.holds(); });
  }

  // Members are destroyed in reverse order, so the pool ends before the permits and the database,
  // and the database before its directory.
  testing::ScratchDir dir_;
  std::optional<Database> db_;
  AsyncSemaphore permits_ = AsyncSemaphore::create(4).value();
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::chrono::steady_clock::time_point now_{std::chrono::hours(500)};
  CredentialFingerprint fingerprint_{};
};

TEST_F(AuthLeaseTest, WhoKeepsAnActiveLease) {
  struct Row {
    bool with_session;
    bool password;
    AdminExposure exposure;
    const char* peer;
    bool active;
  };
  const std::vector<Row> rows{
      {false, false, AdminExposure::Loopback, "127.0.0.1", true},
      {false, false, AdminExposure::Lan, "::1", true},
      // Without a session only the machine itself, whatever the exposure.
      {false, false, AdminExposure::Lan, "192.168.1.5", false},
      {false, false, AdminExposure::External, "8.8.8.8", false},
      {false, true, AdminExposure::Loopback, "127.0.0.1", false},
      {false, false, AdminExposure::Loopback, "::ffff:127.0.0.1", false},
      {true, true, AdminExposure::Lan, "192.168.1.5", true},
      {true, true, AdminExposure::Loopback, "192.168.1.5", false},
      {true, true, AdminExposure::Loopback, "::ffff:127.0.0.1", false},
      {true, true, AdminExposure::External, "8.8.8.8", true},
  };
  for (const Row& row : rows) {
    const auto made = lease(row.peer, access(row.password, row.exposure),
                            row.with_session ? session() : nullptr);
    EXPECT_EQ(lease_is_active(*made), row.active)
        << row.peer << " session=" << row.with_session << " exposure=" << int(row.exposure);
  }
}

TEST_F(AuthLeaseTest, ChangingTheExposureEndsAStreamAtItsNextItem) {
  // The lease shares this object, so a store into it is seen by the next write. now_ stands still
  // throughout, so no confirmation is due.
  const auto exposure = access(true, AdminExposure::Lan);
  LeaseRecordingSink inner;
  LeaseGuardedSink guarded(inner, lease("192.168.1.5", exposure, session()),
                           [this] { return now_; });
  EXPECT_TRUE(testing::run_coro(io_, [&] { return guarded.write("one"); }));
  exposure->store(AdminAccess{true, AdminExposure::Loopback, {}});
  EXPECT_FALSE(testing::run_coro(io_, [&] { return guarded.write("two"); }));
  exposure->store(AdminAccess{true, AdminExposure::Lan, {}});
  EXPECT_FALSE(testing::run_coro(io_, [&] { return guarded.write("three"); })) << "a lapse is final";
  EXPECT_EQ(inner.chunks, (std::vector<std::string>{"one"}));
}

TEST_F(AuthLeaseTest, AFreshLeaseHoldsInMemoryAndAStaleOneIsConfirmed) {
  const auto held = session();
  LeaseKeeper keeper(lease("192.168.1.5", access(true, AdminExposure::Lan), held),
                     [this] { return now_; });
  // Within the interval nothing is read: even a replaced password is not seen yet.
  store_password("other");
  // Confirms the session at the revision current after the write, so that the checks below turn on
  // the interval and the credential, not on an older revision.
  ASSERT_TRUE(held->confirm(db_->auth_revision_clock()->current()));
  // 1 s is within the interval of 2 s; the next step brings the total to 3 s.
  now_ += 1s;
  EXPECT_TRUE(holds(keeper));
  // Past it the confirmation finds the replaced credential and ends the session.
  now_ += 2s;
  // The lease still carries the fingerprint taken for "s3cret", which no longer matches the stored
  // hash.
  EXPECT_FALSE(holds(keeper));
  EXPECT_FALSE(held->is_live());
}

TEST_F(AuthLeaseTest, AConfirmedLeaseGoesOnAndAFailedConfirmationDropsTheItem) {
  LeaseKeeper keeper(lease("192.168.1.5", access(true, AdminExposure::Lan), session()),
                     [this] { return now_; });
  // 5 s is past the interval, so this holds only if the database still agrees.
  now_ += 5s;
  EXPECT_TRUE(holds(keeper));

  const auto held = session();
  LeaseRecordingSink inner;
  LeaseGuardedSink guarded(inner, lease("192.168.1.5", access(true, AdminExposure::Lan), held),
                           [this] { return now_; });
  now_ += 5s;
  (void)permits_.withhold_permits(4); // no permit free: the confirmation cannot run
  EXPECT_FALSE(testing::run_coro(io_, [&] { return guarded.write("held"); }));
  EXPECT_TRUE(inner.chunks.empty());
  EXPECT_TRUE(held->is_live()) << "a busy store does not end the session itself";
}

TEST_F(AuthLeaseTest, RevokingTheSessionEndsTheStream) {
  const auto held = session();
  LeaseRecordingSink inner;
  LeaseGuardedSink guarded(inner, lease("127.0.0.1", access(true, AdminExposure::Loopback), held),
                           [this] { return now_; });
  // The sink reaches the same session through its lease, so the end counts at once, without a
  // confirmation being due.
  held->end();
  EXPECT_FALSE(testing::run_coro(io_, [&] { return guarded.write("x"); }));
  EXPECT_TRUE(inner.chunks.empty());
}

TEST_F(AuthLeaseTest, OnlyEventStreamsAreGuarded) {
  const auto held = session();
  const auto made = lease("127.0.0.1", access(true, AdminExposure::Loopback), held);
  // With the session ended beforehand, a guarded stream delivers nothing and an unguarded one its
  // single chunk, which tells the two apart.
  held->end();
  const auto answer_of = [](std::string type) {
    AdminResponse response;
    response.headers.emplace_back("Content-Type", std::move(type));
    response.stream = [](AdminChunkSink& sink) -> boost::asio::awaitable<void> {
      (void)co_await sink.write("data: x\n\n");
    };
    return response;
  };
  // Parameters such as charset do not affect the match, but letter case does.
  for (const auto& [type, delivered] : std::vector<std::pair<std::string, bool>>{
           {"text/event-stream; charset=utf-8", false},
           {"text/event-stream", false},
           {"application/json", true},
           {"TEXT/EVENT-STREAM", true}}) {
    const AdminResponse answer = guard_event_stream_response(answer_of(type), made);
    LeaseRecordingSink sink;
    testing::run_coro(io_, [&]() { return answer.stream(sink); });
    EXPECT_EQ(sink.chunks.size(), delivered ? 1u : 0u) << type;
  }
}

} // namespace
} // namespace kestrum
