#include "service/shared/extended_report_rows.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <unordered_map>
#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "registry/session_registry.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kReportCountCeiling =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

ShareVisibleTotals report_share_totals_degraded() {
  DiagnosticLine("KESTRUM_EXTENDED_REPORT_DEGRADED local-share-totals").emit();
  return ShareVisibleTotals{};
}

} // namespace

boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_local_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool) {
  if (!catalogue || pool == nullptr) {
    co_return std::nullopt;
  }
  const std::expected<ShareVisibleTotals, ShareError> totals =
      co_await read_share_totals(catalogue->storage, *pool);
  if (!totals) {
    co_return std::nullopt;
  }
  co_return *totals;
}

boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_kept_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool) {
  if (!catalogue) {
    co_return ShareVisibleTotals{};
  }
  co_return co_await read_local_share_totals(std::move(catalogue), pool);
}

boost::asio::awaitable<ShareVisibleTotals>
count_local_share_totals(std::shared_ptr<ShareCatalogue> catalogue, BlockingPool* pool) {
  const std::optional<ShareVisibleTotals> totals =
      co_await read_kept_share_totals(std::move(catalogue), pool);
  if (!totals) {
    co_return report_share_totals_degraded();
  }
  co_return *totals;
}

std::shared_ptr<const ExtendedReportTable>
extended_report_figures(const NetworkUserDirectory& directory) {
  const auto figure = [](std::int32_t value) {
    return static_cast<std::uint64_t>(std::max<std::int32_t>(value, 0));
  };
  auto table = std::make_shared<ExtendedReportTable>();
  for (const auto& [slot, published] : directory.link_statistics()) {
    table->update(slot, ExtendedReportFigures{.users = figure(published.users),
                                              .count = figure(published.third),
                                              .files = figure(published.files),
                                              .bytes = published.bytes,
                                              .state = published.flag});
  }
  return table;
}

boost::asio::awaitable<std::vector<ExtendedReportRow>>
gather_extended_report_rows(const ExtendedReportSource& source) {
  ExtendedReportRow local;
  local.count = source.count ? std::min(source.count->load(), kReportCountCeiling) : 0;
  if (source.console_name) {
    local.console_name = source.console_name->read();
  }
  local.name = source.name;
  local.port = source.port;
  local.users = source.registry ? source.registry->distinct_user_count() : 0;
  const ShareVisibleTotals shares = co_await count_local_share_totals(source.catalogue, source.pool);
  local.files = shares.files;
  local.bytes = shares.bytes;

  std::vector<ExtendedReportRow> linked;
  if (std::shared_ptr<LinkedReportSource> links = source.linked ? source.linked->upgrade() : nullptr) {
    const std::vector<LinkedReportServer> servers = co_await links->linked_servers();
    std::vector<std::pair<std::string, std::string>> pairs = co_await links->console_names();
    std::unordered_map<std::string, std::string> console_names;
    console_names.reserve(pairs.size());
    for (auto& [name, text] : pairs) {
      console_names.emplace(std::move(name), std::move(text));
    }
    const std::shared_ptr<const ExtendedReportTable> link_figures =
        source.link_figures ? source.link_figures() : nullptr;
    linked.reserve(servers.size());
    for (const LinkedReportServer& server : servers) {
      ExtendedReportRow row;
      row.name = server.display_name.empty() ? server.name : server.display_name;
      if (const auto found = console_names.find(server.name); found != console_names.end()) {
        row.console_name = found->second;
      }
      if (link_figures) {
        if (const auto figures = lookup_extended_report_entry(*link_figures, server.link_id)) {
          row.users = figures->users;
          row.count = figures->count;
          row.files = figures->files;
          row.bytes = figures->bytes;
          row.linked_state = figures->state;
        }
      }
      row.port = server.port;
      linked.push_back(std::move(row));
    }
  }
  co_return prepend_extended_report_row(std::move(local), linked);
}

} // namespace kestrum
