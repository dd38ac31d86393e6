// The rows of one extended report: the local row from the service's cells and the share
// catalogue, then one row per linked server with the figures its link reports.

#include "service/shared/extended_report_rows.hpp"

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/service/running_share_catalogue.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Linked servers as a link runtime would list them.
class ListedLinks final : public LinkedReportSource {
public:
  asio::awaitable<std::vector<LinkedReportServer>> linked_servers() override { co_return servers; }
  asio::awaitable<std::vector<std::pair<std::string, std::string>>> console_names() override {
    co_return names;
  }
  std::vector<LinkedReportServer> servers;
  std::vector<std::pair<std::string, std::string>> names;
};

class ExtendedReportRowsTest : public ::testing::Test {
protected:
  std::vector<ExtendedReportRow> gather() {
    return testing::run_coro(io, [&] { return gather_extended_report_rows(source); });
  }

  asio::io_context io;
  // Ends before the io_context: pool work holds work guards of it.
  BlockingPool pool{2};
  ExtendedReportSource source;
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(ExtendedReportRowsTest, WithoutLinksTheReportHasTheLocalRowAloneWithItsCountClamped) {
  source.name = "hub.example";
  source.port = 8888;
  source.count = std::make_shared<std::atomic<std::uint64_t>>(
      std::numeric_limits<std::uint64_t>::max());
  source.console_name = LockedCell<std::string>("Operator");
  // An empty slot and a slot whose source is gone both give no linked rows.
  auto slot = std::make_shared<LinkedReportSlot>();
  source.linked = slot;
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<ExtendedReportRow> rows = gather();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].name, "hub.example");
    EXPECT_EQ(rows[0].console_name, "Operator");
    EXPECT_EQ(rows[0].count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(rows[0].users, 0U);
    EXPECT_EQ(rows[0].files, 0U);
    EXPECT_EQ(rows[0].bytes, 0U);
    EXPECT_EQ(rows[0].port, 8888);
    EXPECT_EQ(rows[0].linked_state, 0);
    slot->install(std::make_shared<ListedLinks>()); // dies at once
  }
  EXPECT_TRUE(lines.empty()) << "no catalogue is no failure";
}

TEST_F(ExtendedReportRowsTest, LinkedServersFollowWithTheirLinksFiguresOrZeros) {
  auto links = std::make_shared<ListedLinks>();
  links->servers = {{"alpha", "", 7, 8888}, {"beta", "Beta Hub", 9, 7777}};
  links->names = {{"beta", "beta-op"}};
  auto slot = std::make_shared<LinkedReportSlot>();
  slot->install(links);
  auto figures = std::make_shared<ExtendedReportTable>();
  figures->update(9, ExtendedReportFigures{5, 40, 300, 1ULL << 31, 1});
  figures->update(8, ExtendedReportFigures{1, 1, 1, 1, 1});
  source.linked = slot;
  source.link_figures = [figures] { return figures; };

  const std::vector<ExtendedReportRow> rows = gather();
  ASSERT_EQ(rows.size(), 3U);
  const ExtendedReportRow alpha{"alpha", "", 0, 0, 0, 0, 8888, 0};
  const ExtendedReportRow beta{"Beta Hub", "beta-op", 5, 40, 300, 1ULL << 31, 7777, 1};
  auto same = [](const ExtendedReportRow& a, const ExtendedReportRow& b) {
    return a.name == b.name && a.console_name == b.console_name && a.users == b.users &&
           a.count == b.count && a.files == b.files && a.bytes == b.bytes && a.port == b.port &&
           a.linked_state == b.linked_state;
  };
  EXPECT_TRUE(same(rows[1], alpha)) << rows[1].name;
  EXPECT_TRUE(same(rows[2], beta)) << rows[2].name;

  figures->remove(9);
  EXPECT_FALSE(lookup_extended_report_entry(*figures, 9).has_value());
}

// What each linked server published in the user directory becomes its report figures:
// users, the user limit as the slot count, files, bytes and the hub flag.
TEST_F(ExtendedReportRowsTest, TheReportFiguresAreWhatEachLinkedServerPublished) {
  NetworkUserDirectory directory;
  ASSERT_EQ(directory.update_link_stats(9, 4, {.users = 5, .files = 300, .bytes = 1LL << 31,
                                               .third = 40, .flag = 1}),
            1);
  ASSERT_EQ(directory.update_link_stats(7, 4, {.users = 2, .third = 64}), 1);
  auto links = std::make_shared<ListedLinks>();
  links->servers = {{"alpha", "", 7, 8888}, {"beta", "", 9, 7777}, {"gamma", "", 11, 6666}};
  auto slot = std::make_shared<LinkedReportSlot>();
  slot->install(links);
  source.linked = slot;
  source.link_figures = [&directory] { return extended_report_figures(directory); };

  const std::vector<ExtendedReportRow> rows = gather();
  ASSERT_EQ(rows.size(), 4U);
  const auto figures = [](const ExtendedReportRow& row) {
    return std::vector<std::uint64_t>{row.users, row.count, row.files, row.bytes, row.linked_state};
  };
  EXPECT_EQ(figures(rows[1]), (std::vector<std::uint64_t>{2, 64, 0, 0, 0}));
  EXPECT_EQ(figures(rows[2]), (std::vector<std::uint64_t>{5, 40, 300, 1ULL << 31, 1}));
  EXPECT_EQ(figures(rows[3]), (std::vector<std::uint64_t>{0, 0, 0, 0, 0})) << "nothing published";
}

TEST_F(ExtendedReportRowsTest, TheLocalRowCountsTheRunningShareCatalogue) {
  testing::ScratchDir dir;
  ShareCatalogueInputs inputs = testing::scratch_share_catalogue_inputs(dir, io.get_executor(), pool);
  source.pool = &pool;
  std::vector<ShareVisibleTotals> seen;
  std::vector<std::vector<std::string>> lines_seen;
  // One coroutine: the running writer keeps the io_context busy until its shutdown.
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    std::shared_ptr<ShareCatalogue> catalogue =
        co_await testing::start_test_share_catalogue(std::move(inputs));
    if (!catalogue) {
      co_return;
    }
    source.catalogue = catalogue;
    auto record = [&](const std::vector<ExtendedReportRow>& rows) {
      seen.push_back({rows.front().files, rows.front().bytes});
      lines_seen.push_back(std::exchange(lines, {}));
    };
    record(co_await gather_extended_report_rows(source));

    EXPECT_TRUE(co_await testing::count_session_shares(*catalogue, io.get_executor(), 1, 2, 20));
    record(co_await gather_extended_report_rows(source));

    co_await testing::shut_down_test_share_catalogue(catalogue, pool);
    record(co_await gather_extended_report_rows(source));
  });
  // An empty catalogue gives zeros and nothing degraded; counted shares show in the next
  // report; a catalogue that cannot answer gives zeros and one line per report.
  EXPECT_EQ(seen, (std::vector<ShareVisibleTotals>{{0, 0}, {2, 20}, {0, 0}}));
  EXPECT_EQ(lines_seen,
            (std::vector<std::vector<std::string>>{
                {}, {}, {"KESTRUM_EXTENDED_REPORT_DEGRADED local-share-totals\n"}}));
}

} // namespace
} // namespace kestrum
