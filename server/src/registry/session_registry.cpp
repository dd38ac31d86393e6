#include "registry/session_registry.hpp"
#include "core/unix_time.hpp"
#include "registry/saturating_count.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kestrum {
namespace {

class SystemClock final : public SessionRegistryClock {
public:
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::uint64_t unix_seconds() const override { return unix_now().value_or(0); }
};

} // namespace

std::shared_ptr<const SessionRegistryClock> system_session_registry_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// ---- RegistryState finders -------------------------------------------------------------

UserSlot* RegistryState::slot(std::string_view username_key) noexcept {
  const auto it = users.find(username_key);
  return it == users.end() ? nullptr : &it->second;
}

const UserSlot* RegistryState::slot(std::string_view username_key) const noexcept {
  const auto it = users.find(username_key);
  return it == users.end() ? nullptr : &it->second;
}

UserSlot* RegistryState::slot_of_id(const SessionId& id) noexcept {
  const auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : slot(it->second);
}

const UserSlot* RegistryState::slot_of_id(const SessionId& id) const noexcept {
  const auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : slot(it->second);
}

const SessionEntry*
RegistryState::find_preferred_terminal(std::string_view username_key) const noexcept {
  const UserSlot* user = slot(username_key);
  return user == nullptr ? nullptr : preferred_terminal(user->terminals);
}

const SessionEntry* RegistryState::find_entry_by_id(const SessionId& id) const noexcept {
  const UserSlot* user = slot_of_id(id);
  if (user == nullptr) {
    return nullptr;
  }
  for (const SessionEntry& entry : user->terminals) {
    if (entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

SessionEntry* RegistryState::find_entry_by_id(const SessionId& id) noexcept {
  return const_cast<SessionEntry*>(std::as_const(*this).find_entry_by_id(id));
}

const SessionEntry* RegistryState::find_entry(const SessionHandle& handle) const noexcept {
  const UserSlot* user = slot_of_id(handle.id);
  if (user == nullptr) {
    return nullptr;
  }
  for (const SessionEntry& entry : user->terminals) {
    if (entry.id == handle.id && entry.generation == handle.generation) {
      return &entry;
    }
  }
  return nullptr;
}

SessionEntry* RegistryState::find_entry_mut(const SessionHandle& handle) noexcept {
  return const_cast<SessionEntry*>(std::as_const(*this).find_entry(handle));
}

std::vector<SessionHandle> RegistryState::terminal_handles_of(const SessionHandle& handle) const {
  std::vector<SessionHandle> handles;
  if (const UserSlot* user = slot_of_id(handle.id)) {
    bool contains = false;
    for (const SessionEntry& entry : user->terminals) {
      if (entry.committed()) {
        handles.push_back(entry.handle());
        contains = contains || entry.handle() == handle;
      }
    }
    if (contains) {
      return handles;
    }
    handles.clear();
  }
  handles.push_back(handle);
  return handles;
}

bool RegistryState::append_event(PendingEvent event) {
  pending_events.push_back(std::move(event));
  ++revision;
  const bool was_pending = dispatch_pending;
  dispatch_pending = true;
  return was_pending;
}

namespace {

// Whether another row of the same user lies next to `row` (a user's rows are adjacent).
template <class Map>
bool has_neighbour_of_same_user(const Map& rows, typename Map::const_iterator row) {
  if (row != rows.begin() && std::prev(row)->second == row->second) {
    return true;
  }
  const auto next = std::next(row);
  return next != rows.end() && next->second == row->second;
}

} // namespace

void RegistryState::add_sorted_row(std::string row_key, const std::string& username_key) {
  const auto [row, added] = sorted_sessions.emplace(std::move(row_key), username_key);
  if (added && !has_neighbour_of_same_user(sorted_sessions, row)) {
    ++distinct_users;
  }
}

bool RegistryState::remove_sorted_row(std::string_view row_key) {
  const auto row = sorted_sessions.find(row_key);
  if (row == sorted_sessions.end()) {
    return false;
  }
  if (!has_neighbour_of_same_user(sorted_sessions, row)) {
    --distinct_users;
  }
  sorted_sessions.erase(row);
  return true;
}

void RegistryState::index_hotlist_entry(std::string_view watched_key, const SessionId& id) {
  auto found = hotlist_index.find(watched_key);
  if (found == hotlist_index.end()) {
    found = hotlist_index.emplace(std::string(watched_key), std::vector<SessionId>{}).first;
  }
  found->second.push_back(id);
}

void RegistryState::unindex_hotlist_entry(std::string_view watched_key, const SessionId& id) {
  const auto found = hotlist_index.find(watched_key);
  if (found == hotlist_index.end()) {
    return;
  }
  std::vector<SessionId>& ids = found->second;
  const auto listed = std::find(ids.begin(), ids.end(), id);
  if (listed != ids.end()) {
    ids.erase(listed);
  }
  if (ids.empty()) {
    hotlist_index.erase(found);
  }
}

void RegistryState::forget_hotlist(const SessionEntry& entry) {
  for (const HotlistEntry& item : entry.hotlist) {
    unindex_hotlist_entry(item.username_key, entry.id);
  }
}

// ---- SessionRegistry ---------------------------------------------------------------------

SessionRegistry::SessionRegistry(std::optional<Database> database,
                                 std::shared_ptr<const SessionRegistryClock> clock)
    : database_(std::move(database)), lifecycle_mutex_(std::make_shared<std::mutex>()),
      clock_(clock ? std::move(clock) : system_session_registry_clock()) {
  state_.login_rate_window.start = clock_->monotonic_now();
}

bool SessionRegistry::install_share_count_source(std::shared_ptr<ShareCountSource> source) {
  return share_count_source_.install(std::move(source));
}

bool SessionRegistry::install_transfer_directory(std::shared_ptr<TransferDirectory> directory) {
  return transfer_directory_.install(std::move(directory));
}

bool SessionRegistry::set_removal_hook(std::shared_ptr<SessionRemovalHook> hook) {
  return removal_hook_.install(std::move(hook));
}

std::expected<std::unique_ptr<LifecyclePermit>, SessionRegistryError>
SessionRegistry::reserve_lifecycle_place() {
  const std::lock_guard sink_lock(sink_mutex_);
  if (!sink_) {
    return std::unique_ptr<LifecyclePermit>();
  }
  std::unique_ptr<LifecyclePermit> permit = sink_->try_reserve();
  if (!permit) {
    return std::unexpected(SessionRegistryError::LifecycleBackpressure);
  }
  return permit;
}

void SessionRegistry::set_lifecycle_sink(std::shared_ptr<SessionLifecycleSink> sink) {
  std::shared_ptr<SessionLifecycleSink> previous;
  {
    std::lock_guard lock(sink_mutex_);
    previous = std::exchange(sink_, std::move(sink));
  }
  // `previous` is released here, outside the lock.
}

std::optional<std::uint64_t> SessionRegistry::online_seconds(std::string_view nickname,
                                                             std::uint64_t now) const {
  const std::string key = nick_key(nickname);
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_preferred_terminal(key);
  if (entry == nullptr || !entry->committed() || !entry->alive_set()) {
    return std::nullopt;
  }
  const std::uint64_t login_time = entry->record->login_time;
  return now > login_time ? now - login_time : 0;
}

std::size_t SessionRegistry::users_capacity() const {
  const auto lock = lock_state();
  const auto& users = state_.users;
  const auto room = static_cast<std::size_t>(
      std::floor(static_cast<double>(users.bucket_count()) * users.max_load_factor()));
  return std::max(room, users.size());
}

// ---- Share figures -----------------------------------------------------------------------

std::optional<std::vector<ShareFigures>>
SessionRegistry::share_figures_for(std::span<const SessionHandle> handles) const {
  ShareCountSource* source = share_count_source_.get();
  if (source == nullptr) {
    return std::nullopt;
  }
  if (handles.empty()) {
    return std::vector<ShareFigures>{};
  }
  // Each request widened to every committed terminal of its user.
  std::vector<std::vector<SessionHandle>> widened;
  widened.reserve(handles.size());
  {
    const auto lock = lock_state();
    for (const SessionHandle& handle : handles) {
      widened.push_back(state_.terminal_handles_of(handle));
    }
  }
  std::vector<SessionHandle> asked;
  for (const auto& terminals : widened) {
    asked.insert(asked.end(), terminals.begin(), terminals.end());
  }
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());

  const std::optional<ShareFiguresByHandle> answer = source->read_share_counts(asked);
  if (!answer) {
    return std::nullopt;
  }
  std::vector<ShareFigures> figures;
  figures.reserve(handles.size());
  for (const auto& terminals : widened) {
    ShareFigures sum;
    for (const SessionHandle& terminal : terminals) {
      if (const auto it = answer->find(terminal); it != answer->end()) {
        sum.files = saturating_add(sum.files, it->second.files);
        sum.bytes = saturating_add(sum.bytes, it->second.bytes);
      }
    }
    figures.push_back(sum);
  }
  return figures;
}

std::optional<ShareFigures> SessionRegistry::share_figures_of(const SessionHandle& handle) const {
  std::optional<std::vector<ShareFigures>> figures = share_figures_for(std::span(&handle, 1));
  if (!figures) {
    return std::nullopt;
  }
  return figures->front();
}

std::optional<UserProfile>
SessionRegistry::attach_share_figures(std::optional<UserProfile> profile) const {
  if (!profile) {
    return profile;
  }
  if (const std::optional<ShareFigures> figures = share_figures_of(profile->handle)) {
    profile->shared_files = figures->files;
  }
  return profile;
}

void SessionRegistry::fill_published_share_figures(
    std::vector<PublishedSessionRecord>& records) const {
  if (share_count_source_.get() == nullptr || records.empty()) {
    return;
  }
  // The handle of each record's session, when it is still registered.
  std::vector<std::optional<SessionHandle>> named(records.size());
  {
    const auto lock = lock_state();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::optional<SessionId> id = parse_session_id_text(records[i].session_id_text);
      if (!id) {
        continue;
      }
      if (const SessionEntry* entry = state_.find_entry_by_id(*id)) {
        named[i] = entry->handle();
      }
    }
  }
  std::vector<SessionHandle> handles;
  for (const auto& handle : named) {
    if (handle) {
      handles.push_back(*handle);
    }
  }
  std::optional<std::vector<ShareFigures>> figures = share_figures_for(handles);
  if (!figures) {
    return;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ShareFigures found = named[i] ? (*figures)[next++] : ShareFigures{};
    records[i].shared_files = found.files;
    records[i].shared_bytes = found.bytes;
  }
}

} // namespace kestrum
