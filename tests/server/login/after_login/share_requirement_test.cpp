/*
 * Tests the gate that wants a minimum of shared files or bytes, in three layers: the pure verdict
 * on given numbers, the check for a logged-in session with totals supplied by hand, and the same
 * check reading totals from a share catalogue. Verdict 255 lets the user pass, 0 names too few
 * files, 1 too little data, 2 both under "and", and 254 means there were no totals to judge by.
 * The upper layers share a world with points on and a search threshold of 1000 files, so they
 * differ only in session, exempt name and source of totals.
 */
#include "login/after_login/share_requirement.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "accounts/login_auth.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/writer/share_writer_queue.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/stub_point_store.hpp"

namespace kestrum {
namespace {

// Held in 64 bits so that multiples such as 20 GiB do not overflow in the case table.
constexpr std::uint64_t kShareGiB = std::uint64_t{1} << 30;

// The count threshold is fixed at 1000 files and the size unit at Gb; the switches decide which of
// them take part. With the default of 10, the size threshold is 10 * 2^30 bytes.
PointBlockSettings thresholds(bool count_on, bool size_on, PointBlockCombination combination,
                              std::uint64_t size_value = 10) {
  PointBlockSettings gate;
  gate.share_count = {count_on, 1000};
  gate.share_size = {size_on, size_value, PointSizeUnit::Gb};
  gate.combination = combination;
  return gate;
}

TEST(ShareRequirement, VerdictsFollowTheCombination) {
  using C = PointBlockCombination;
  struct Case {
    const char* what;
    PointBlockSettings gate;
    std::uint64_t files;
    std::uint64_t bytes;
    std::uint8_t verdict;
  };
  // This is 2^54 - 1, whose threshold fits 64 bits in MiB but not in bytes. Multiplied by 2^30 and
  // wrapped it would become 2^64 - 2^30, which is below the largest byte count, and the case would
  // pass instead of giving 1.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 1024;
  // Thresholds are inclusive: 1000 files and exactly 10 GiB pass, while 999 files or one byte less
  // are refused. A threshold that is switched off cannot refuse, so "count alone" gives 0 even
  // under "and", where two enabled thresholds would both have to fall short.
  const Case cases[] = {
      {"nothing enabled", thresholds(false, false, C::Or), 0, 0, 255},
      // Either shortfall refuses under "or"; the file count is named first.
      {"or: few files, much data", thresholds(true, true, C::Or), 5, 20 * kShareGiB, 0},
      {"or: many files, little data", thresholds(true, true, C::Or), 1500, 5 * kShareGiB, 1},
      {"or: few files, little data", thresholds(true, true, C::Or), 5, 1 * kShareGiB, 0},
      {"or: both met", thresholds(true, true, C::Or), 1000, 10 * kShareGiB, 255},
      // Only a shortfall in both refuses under "and".
      {"and: few files, much data", thresholds(true, true, C::And), 5, 20 * kShareGiB, 255},
      {"and: many files, little data", thresholds(true, true, C::And), 1500, 5 * kShareGiB, 255},
      {"and: few files, little data", thresholds(true, true, C::And), 5, 1 * kShareGiB, 2},
      {"and: both met", thresholds(true, true, C::And), 2000, 20 * kShareGiB, 255},
      {"count alone", thresholds(true, false, C::And), 999, 0, 0},
      {"size alone", thresholds(false, true, C::Or), 5000, 10 * kShareGiB - 1, 1},
      {"size alone, exactly met", thresholds(false, true, C::Or), 0, 10 * kShareGiB, 255},
      {"a size beyond every byte count", thresholds(false, true, C::Or, huge),
       std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_requirement_verdict(c.gate, c.files, c.bytes).verdict, c.verdict) << c.what;
  }
  // The figures of the refusal text: whole MiB shared, the thresholds in files and MiB.
  const ShareRequirementResult shown =
      share_requirement_verdict(thresholds(true, true, C::And), 5, kShareGiB + 1);
  // Bytes are rounded down to MiB, so 2^30 + 1 bytes show as 1024. The 10 Gb threshold shows as 10
  // * 1024 = 10240, and 2 says that both fell short.
  EXPECT_EQ(shown, (ShareRequirementResult{5, 1000, 1024, 10240, 2}));
}

// Points on, 1000 files wanted for searches.
// A runtime with points on, a registry and a login authority.
class PointsOnWorld {
public:
  PointsOnWorld() {
    runtime.registry = harness.registry;
    PointSettings settings;
    settings.enabled = true;
    // Only the search gate gets a file threshold here, so the checks below must ask for
    // ShareGate::Search to meet it.
    settings.search_block.share_count = {true, 1000};
    auto points = std::make_shared<testing::StubPointStore>(settings);
    points->balance = 0;
    runtime.point_store = points;
    testing::install_login_authority(runtime, pool, db.database());
  }

  // Members are destroyed in reverse order, so the runtime goes first and the registry, pool,
  // database and io context it was set up with outlive it. Keep it last.
  boost::asio::io_context io;
  testing::AccountDatabase db;
  BlockingPool pool{2};
  RegistryHarness harness;
  SessionRuntime runtime;
};

TEST(ShareRequirement, ModeratorsExemptNamesAndMissingTotals) {
  PointsOnWorld world;
  boost::asio::io_context& io = world.io;
  RegistryHarness& harness = world.harness;
  SessionRuntime& runtime = world.runtime;
  // Logs in by hand in two steps: the nick key and a new session id are reserved, then the commit
  // fills that reservation with the name and level.
  auto login = [&](const std::string& name, UserLevel level) {
    auto handle = harness.reg().reserve(nick_key(name), test_session_id(harness.next_id++), 0);
    EXPECT_TRUE(harness.reg().commit(harness.commit_request(*handle, {.name = name, .level = level})));
    return *handle;
  };
  const SessionHandle moderator = login("mod", UserLevel::Moderator);
  const SessionHandle user = login("Ursula", UserLevel::User);

  struct Case {
    const char* what;
    SessionHandle session;
    const char* exempt;
    bool with_totals;
    std::uint8_t verdict;
  };
  // The supplied totals are the same in the first three cases, 5 files against a wanted 1000. A
  // pass can therefore come only from the level or from the exempt name, which matches without
  // regard to case. Missing totals give 254 and are not taken for zero files.
  const Case cases[] = {
      {"a Moderator", moderator, "", true, 255},
      {"the exempt name in other case", user, "URSULA", true, 255},
      {"a user with too few files", user, "", true, 0},
      {"no totals to read", user, "", false, 254},
  };
  for (const Case& c : cases) {
    // Left empty for the case without totals, which is how the check learns that there is nothing
    // to read.
    SessionShareTotals totals;
    if (c.with_totals) {
      totals = [](SessionHandle) {
        return std::optional<std::pair<std::uint64_t, std::uint64_t>>({5, 0});
      };
    }
    const PointShareRequirementCheck check(totals);
    ShareRequirementResult result;
    // The coroutine's lambda captures by reference, so the result and the check are declared
    // outside it and live until the run has ended.
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      std::string exempt = c.exempt;
      result = co_await check.check(runtime, c.session, std::move(exempt), ShareGate::Search);
    });
    EXPECT_EQ(result.verdict, c.verdict) << c.what;
  }
}

// The service's check reads the user's totals from the runtime's catalogue (how they add
// up over terminals is the totals lookup's own test); a runtime without a catalogue has
// none to read.
TEST(ShareRequirement, TheServiceCheckReadsTheCatalogue) {
  PointsOnWorld world;
  boost::asio::io_context& io = world.io;
  RegistryHarness& harness = world.harness;
  SessionRuntime& runtime = world.runtime;
  const SessionHandle ursula = harness.login({.name = "Ursula", .level = UserLevel::User});

  // Builds a new check on each call, so the second call works from the runtime after the catalogue
  // has been attached.
  auto verdict = [&](const SessionRuntime& checked) {
    const PointShareRequirementCheck check(catalogue_share_totals(checked));
    ShareRequirementResult result;
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      result = co_await check.check(checked, ursula, std::string(), ShareGate::Search);
    });
    return result;
  };
  // No share services are attached yet, so there are no totals, and the check reports that instead
  // of a refusal.
  EXPECT_EQ(verdict(runtime).verdict, kShareRequirementNotEvaluated);

  // The process id keeps the directories of test processes running at the same time apart.
  const std::filesystem::path generation =
      std::filesystem::temp_directory_path() /
      ("kestrum-share-requirement-" + std::to_string(::getpid()));
  std::filesystem::create_directories(generation);
  {
    // The inner scope ends the life of the storage and the writer queue before the directory under
    // them is removed.
    auto storage = open_share_storage(generation / "shares.sqlite");
    ASSERT_TRUE(storage.has_value());
    auto queue = make_share_writer_queue();
    runtime.shares = std::make_shared<const ShareServices>(ShareServices{ShareRuntimeHandle{
        *storage, queue.first, ShareWriterShared{}, nullptr, LockedCell<ShareCaps>(ShareCaps{}),
        io.get_executor(), &world.pool, nullptr, nullptr}});
    // An empty catalogue does have totals, namely zero files, so this is a real refusal by count,
    // unlike the call before it.
    const ShareRequirementResult refused = verdict(runtime);
    EXPECT_EQ(refused.verdict, 0); // nothing shared
    EXPECT_EQ(refused.shared_files, 0U);
    EXPECT_EQ(refused.required_files, 1000U);
    // The services hold the storage too, so they are dropped before it is closed, and the files
    // are deleted only after that.
    runtime.shares.reset();
    storage->close();
  }
  std::filesystem::remove_all(generation);
}

} // namespace
} // namespace kestrum
