/*
 * Supplies the registry's default clock, its hook and sink installation, two small lookups and the
 * live share figures. Share figures take three stages: requested handles are widened to their
 * users' terminals under the registry lock, the source is asked once after the lock is released,
 * and its answer is summed per request. The single-handle, profile and published-record functions
 * all go through that batch function. They share its distinction between no answer, which leaves
 * existing figures alone, and an answer that lacks a session, which counts as zero.
 */
#include "registry/session_registry.hpp"
#include "core/unix_time.hpp"
#include "core/saturating_count.hpp"

#include <algorithm>
#include <cmath>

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

// ---- SessionRegistry ---------------------------------------------------------------------

SessionRegistry::SessionRegistry(std::optional<Database> database,
                                 std::shared_ptr<const SessionRegistryClock> clock)
    : database_(std::move(database)), lifecycle_mutex_(std::make_shared<std::mutex>()),
      clock_(clock ? std::move(clock) : system_session_registry_clock()) {
  // Set in the body because `clock_` is declared after `state_` and so is not yet built while
  // `state_` is initialised.
  state_.login_rate_window.start = clock_->monotonic_now();
}

// A null source is also refused with false, and leaves the cell open for a later install.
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
  // Runs under the sink lock, so set_lifecycle_sink cannot swap the sink halfway through. A sink
  // must not call back into either function from here, since the mutex is not recursive.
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
  // The preferred terminal may be a mere reservation, so this test must precede the use of
  // `record` below.
  if (entry == nullptr || !entry->committed() || !entry->alive_set()) {
    return std::nullopt;
  }
  const std::uint64_t login_time = entry->record->login_time;
  // Guards the unsigned subtraction against a clock that stepped back: login 1000 and now 990 give
  // 0, not a huge number; now 1060 gives 60.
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
  // std::unique drops only adjacent duplicates, hence the sort. Requests for terminals A1 and A2
  // of one user both widen to A1, A2; the four handles shrink to two, yet both requests still get
  // the full sum from `widened`.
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
  // One requested handle yields exactly one entry, so the list is not empty here.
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
      // An id text that does not parse leaves the slot empty, and the record ends up with zeros if
      // an answer comes.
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
  // When no record's session is left, this is an empty request, which returns an empty list rather
  // than none, so the records are still zeroed.
  std::optional<std::vector<ShareFigures>> figures = share_figures_for(handles);
  if (!figures) {
    return;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // `next` advances only for records with a handle, matching how `handles` was packed. With
    // sessions A, ended, B the figures are those of A and B: record 0 takes figure 0, record 1
    // gets zeros, record 2 takes figure 1.
    const ShareFigures found = named[i] ? (*figures)[next++] : ShareFigures{};
    records[i].shared_files = found.files;
    records[i].shared_bytes = found.bytes;
  }
}

} // namespace kestrum
