#include "admin/management/open_nap_management_backend.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <utility>

#include "admin/management/backup_figure_listing.hpp"
#include "admin/management/management_row_builders.hpp"
#include "admin/management/online_user_listing.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/space_words.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/accounts/registered_user_listing.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/service_link_wiring.hpp"
#include "texts/user_level_names.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {
namespace {

// A resumed position of a keyed list, with the token it was issued under: Stale when
// the token is not the current one.
bool stale(const ListComputation& computation, std::string_view current_token) {
  return computation.resumed && computation.resumed->first != current_token;
}

// The display name of a user's level (0 to 5 wherever it is read); the fixed names while
// the session runtime is not installed.
std::string level_name(const SessionRuntime* runtime, std::uint8_t number) {
  const UserLevel level = user_level_from_number(number).value_or(UserLevel::Console);
  return runtime ? level_display_name(*runtime, level)
                 : default_level_names()[user_level_number(level)];
}

// The figures of every user the backup registry knows, by user name key; empty while
// the feature is off or without a backup service.
BackupFigureMap load_backup_figures(const OpenNapService& service) {
  const std::shared_ptr<VwbBackupService>& backup = service.vwb_backup();
  if (!backup) {
    return {};
  }
  std::optional<std::map<std::string, BackupFigures>> records = backup->admin_records();
  if (!records) {
    return {};
  }
  return BackupFigureMap(std::make_move_iterator(records->begin()),
                         std::make_move_iterator(records->end()));
}

std::optional<BackupFigures> figures_of(const BackupFigureMap& figures, std::string_view key) {
  const auto found = figures.find(key);
  return found == figures.end() ? std::nullopt : std::optional<BackupFigures>(found->second);
}

std::optional<LinkedServerCursor> read_link_position(std::string_view position) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(position);
  if (!parts) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const std::string_view digits = parts->word;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return LinkedServerCursor{std::string(parts->rest), port};
}

} // namespace

ListResult<OnlineUserRow>
OpenNapManagementBackend::list_online_users(const ListComputation& computation) const {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  if (!runtime || !runtime->registry) {
    return std::unexpected(ListFailure::Unavailable);
  }
  const SessionRegistry& registry = *runtime->registry;
  const DirectoryPage directory = registry.directory_page(std::nullopt, 65535, std::nullopt);
  const auto muzzled = registry.muzzled_by_username();
  std::vector<std::vector<NetworkUserView>> remote_groups;
  std::uint64_t remote_revision = 0;
  if (runtime->user_directory) {
    // Read before the copy: a change made in between expires the next page's cursor
    // instead of going unnoticed.
    remote_revision = runtime->user_directory->change_counter();
    for (auto& [key, main] : runtime->user_directory->users_snapshot()) {
      std::vector<NetworkUserView> group = runtime->user_directory->remote_user_entries(main.name);
      if (group.empty()) {
        group.push_back(std::move(main));
      }
      remote_groups.push_back(std::move(group));
    }
  }
  OnlineListingSource source;
  source.directory = directory.rows;
  source.directory_revision = directory.revision;
  source.remote_groups = remote_groups;
  source.remote_revision = remote_revision;
  source.muzzled = &muzzled;
  source.server_name = runtime->server_name;
  source.level_name = [&](std::uint8_t level) { return level_name(runtime.get(), level); };
  source.terminals = [&](std::string_view key) -> std::optional<LocalTerminalDetails> {
    LocalTerminalDetails details;
    if (const auto preferred = registry.snapshot_by_username(key)) {
      details.preferred_link_speed = preferred->identity.link_speed;
    }
    for (const SessionSnapshot& terminal : registry.snapshots_by_username(key)) {
      if (auto address = session_address_text(terminal.identity.ipv4_address, terminal.address)) {
        if (std::find(details.addresses.begin(), details.addresses.end(), *address) ==
            details.addresses.end()) {
          details.addresses.push_back(std::move(*address));
        }
      }
      if (std::find(details.clients.begin(), details.clients.end(), terminal.identity.client) ==
          details.clients.end()) {
        details.clients.push_back(terminal.identity.client);
      }
    }
    return details;
  };
  source.remote_server = [&](const NetworkUserView& entry) -> std::optional<std::string> {
    const std::optional<LinkRoute> route = runtime->user_directory->route_for_link(entry.link_slot);
    if (!route || route->first_text.empty()) {
      return std::nullopt;
    }
    return route->first_text;
  };
  return compute_online_user_page(source, computation);
}

ListResult<RegisteredUserRow>
OpenNapManagementBackend::list_registered_users(const ListComputation& computation) const {
  const BackupFigureMap figures = load_backup_figures(service_);
  const bool by_figures = computation.sort && is_backup_figure_sort_key(computation.sort->key);
  RegisteredUserListRequest request;
  request.page_size = computation.limit;
  request.search = computation.filter;
  if (by_figures) {
    // Every matching user by name; the figures order them below.
    request.page_size = 0;
    request.sort_key = "username";
    request.direction = ListingDirection::Ascending;
  } else if (computation.sort) {
    request.sort_key = computation.sort->key;
    request.direction = computation.sort->direction == SortDirection::Descending
                            ? ListingDirection::Descending
                            : ListingDirection::Ascending;
  }
  std::uint64_t offset = 0;
  if (computation.resumed && by_figures) {
    const std::optional<std::uint64_t> read = read_backup_page_offset(computation.resumed->second);
    if (!read) {
      return std::unexpected(ListFailure::Stale);
    }
    offset = *read;
  } else if (computation.resumed) {
    request.cursor = computation.resumed->second;
  }
  auto listed = kestrum::list_registered_users(service_.database(), request);
  if (!listed) {
    // A position the listing cannot read is a cursor of another state of the data.
    return std::unexpected(computation.resumed &&
                                   listed.error().kind == AccountStoreError::Kind::InvalidSchema
                               ? ListFailure::Stale
                               : ListFailure::Unavailable);
  }
  if (stale(computation, listed->revision_token)) {
    return std::unexpected(ListFailure::Stale);
  }
  ListPage<RegisteredUserRow> page;
  page.dataset_token = listed->revision_token;
  page.total_count = listed->total;
  const SessionRuntime* runtime = service_.session_runtime().get();
  auto row_of = [&](const RegisteredUserPageRow& account) {
    RegisteredUserRow row = build_registered_user_row(account, level_name(runtime, account.level));
    row.backup = figures_of(figures, account.username_key);
    return row;
  };
  if (by_figures) {
    std::vector<BackupListedUser> users;
    users.reserve(listed->rows.size());
    for (const RegisteredUserPageRow& account : listed->rows) {
      users.push_back(BackupListedUser{row_of(account), figures_of(figures, account.username_key)});
    }
    BackupFigurePage sorted = page_by_backup_figures(
        std::move(users), computation.sort->key,
        computation.sort->direction == SortDirection::Descending, offset, computation.limit);
    page.rows = std::move(sorted.rows);
    page.next_position = std::move(sorted.next_position);
    return page;
  }
  const std::size_t shown = std::min<std::size_t>(listed->rows.size(), computation.limit);
  for (std::size_t i = 0; i < shown; ++i) {
    page.rows.push_back(row_of(listed->rows[i]));
  }
  if (listed->rows.size() > shown) {
    page.next_position = listed->rows[shown - 1].cursor;
  }
  return page;
}

ListResult<LinkedServerRow>
OpenNapManagementBackend::list_linked_servers(const ListComputation& computation) const {
  const std::shared_ptr<ServiceLinks>& links = service_.links();
  // A started service always holds the stored list (links that cannot run keep it too),
  // so there is no empty "no-linked-server-runtime" page to give: without it the service
  // is not up and the list is unavailable.
  if (!links || !links->repository) {
    return std::unexpected(ListFailure::Unavailable);
  }
  std::optional<LinkedServerCursor> cursor;
  if (computation.resumed) {
    cursor = read_link_position(computation.resumed->second);
    if (!cursor) {
      return std::unexpected(ListFailure::Stale);
    }
  }
  auto listed =
      links->repository->list_page(std::nullopt, cursor, std::uint64_t{computation.limit} + 1);
  if (!listed) {
    return std::unexpected(ListFailure::Unavailable);
  }
  if (stale(computation, listed->read_token)) {
    return std::unexpected(ListFailure::Stale);
  }
  ListPage<LinkedServerRow> page;
  page.dataset_token = listed->read_token;
  page.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(listed->total, 0));
  const std::size_t shown = std::min<std::size_t>(listed->entries.size(), computation.limit);
  for (std::size_t i = 0; i < shown; ++i) {
    page.rows.push_back(build_linked_server_row(listed->entries[i]));
  }
  if (listed->entries.size() > shown) {
    const LinkedServerSummary& last = listed->entries[shown - 1];
    page.next_position = std::to_string(last.port) + " " + last.hostname;
  }
  return page;
}

ListResult<BanPageRow>
OpenNapManagementBackend::list_bans(const ListComputation& computation) const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::optional<std::string_view> cursor;
  if (computation.resumed) {
    cursor = computation.resumed->second;
  }
  auto listed = list_bans_page(service_.database(), cursor, computation.limit, now);
  if (!listed) {
    return std::unexpected(ListFailure::Unavailable);
  }
  if (stale(computation, listed->revision_tag)) {
    return std::unexpected(ListFailure::Stale);
  }
  ListPage<BanPageRow> page;
  page.dataset_token = listed->revision_tag;
  page.total_count = static_cast<std::uint64_t>(std::max<std::int64_t>(listed->total, 0));
  std::vector<BanPageRow>& rows = listed->rows;
  const std::size_t shown = std::min<std::size_t>(rows.size(), computation.limit);
  if (rows.size() > shown) {
    page.next_position = rows[shown - 1].hex_id;
  }
  rows.resize(shown);
  page.rows = std::move(rows);
  return page;
}

ListResult<ChannelRow>
OpenNapManagementBackend::list_channels(const ListComputation& computation) const {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  if (!runtime || !runtime->channel_registry) {
    return std::unexpected(ListFailure::Unavailable);
  }
  std::optional<ChannelPageCursor> cursor;
  if (computation.resumed) {
    cursor = ChannelPageCursor{computation.resumed->first, computation.resumed->second};
  }
  auto listed = list_channels_page(*runtime->channel_registry, cursor, computation.limit);
  if (!listed) {
    return std::unexpected(listed.error().kind == ChannelPageError::Kind::StaleCursor
                               ? ListFailure::Stale
                               : ListFailure::Unavailable);
  }
  ListPage<ChannelRow> page;
  page.dataset_token = listed->revision;
  page.total_count = listed->total;
  for (const ChannelSummary& channel : listed->items) {
    page.rows.push_back(build_channel_row(
        channel, channel_level_display_name(*runtime, channel.min_level), runtime->max_payload));
  }
  page.next_position = listed->next_cursor;
  return page;
}

} // namespace kestrum
