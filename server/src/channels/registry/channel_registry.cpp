/*
 * Connects the channel table to its surroundings: installing the log, directory and guild,
 * registering and departing sessions, delivering notices and answering a nick's rights. Two locks
 * divide the state: cells_mutex_ guards the installed pointers, mutex_ the table and the number
 * draw. The log and guild helpers copy their pointer under a shared lock and call through it after
 * release, so that call never holds up an install. A departure removes the session first and
 * returns its notices as a callable to be run later.
 */
#include "channels/registry/channel_registry.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "channels/logs/channel_log_writer.hpp"
#include "channels/registry/channel_anonymous.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {

// Delivery goes through the virtual method, so a subclass that replaces it receives these batches
// too.
void deliver_membership_notifications(ChannelRegistry& channels, ChannelNotificationBatch batch) {
  report_notification_drops(channels.deliver_channel_notification_batch(std::move(batch)),
                            "channel-membership");
}

ChannelRegistry::ChannelRegistry(std::uint64_t frame_limit, ProtocolLanguage language)
    : frame_limit_(frame_limit), language_(language),
      leech_identity_(make_anonymous_leech_identity_cell()), draw_(random_anonymous_start) {}

void ChannelRegistry::install_channel_log(std::shared_ptr<const ChannelLogWriter> writer) {
  std::unique_lock lock(cells_mutex_);
  channel_log_ = std::move(writer);
}

void ChannelRegistry::install_user_directory(std::shared_ptr<const UserDirectory> directory) {
  std::unique_lock lock(cells_mutex_);
  user_directory_ = std::move(directory);
}

void ChannelRegistry::install_guild(std::weak_ptr<GuildChannelPeers> guild) {
  std::unique_lock lock(cells_mutex_);
  guild_ = std::move(guild);
}

void ChannelRegistry::set_anonymous_number_draw(AnonymousNumberDraw draw) {
  std::lock_guard lock(mutex_);
  draw_ = std::move(draw);
}

bool ChannelRegistry::leech_identity() const noexcept {
  // A relaxed load orders no other memory, so nothing else may be assumed visible from the value
  // read here.
  return leech_identity_->load(std::memory_order_relaxed);
}

std::optional<SessionDepartureResult>
ChannelRegistry::take_session_out(const SessionHandle& session) {
  auto departure = remove_session_from_channels(session);
  if (!departure) {
    return std::nullopt;
  }
  SessionDepartureResult result;
  result.channel_names = std::move(departure->channel_names);
  result.incomplete = departure->incomplete;
  // A session in no channel (or whose channels keep its user) leaves no notice to deliver.
  if (departure->notifications.notifications.empty()) {
    return result;
  }
  // The session registry holds this port until the notices are delivered.
  result.deliver_notices = [this, batch = std::move(departure->notifications)]() mutable {
    // The batch is moved out, so a second run would find it empty and deliver nothing.
    deliver_membership_notifications(*this, std::move(batch));
  };
  return result;
}

bool ChannelRegistry::activate_session_index(const SessionHandle& session) {
  std::lock_guard lock(mutex_);
  // Assigning an empty entry instead would wipe the joined channels of a session activated twice.
  state_.session_channels.try_emplace(session);
  return true;
}

ChannelDeliveryCounts ChannelRegistry::deliver_channel_notification_batch(ChannelNotificationBatch batch) {
  // The qualifier is needed because the method's own name hides the free function inside the
  // class.
  return kestrum::deliver_channel_notification_batch(std::move(batch.notifications));
}

ChannelMemberAccess ChannelRegistry::member_access(std::string_view nick, std::uint64_t level,
                                                   std::string_view channel) {
  if (!is_level_number(level, UserLevel::User) || !is_keyable_name(channel)) {
    return {};
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  const Channel* found = state_.find(key);
  if (found == nullptr) {
    return {};
  }
  const std::string folded = encoding::unicode_lowercase(nick);
  // Both sides are folded, so an entry "Nick" matches "NICK". Being listed is reported apart from
  // the rights, which has_operator_rights decides by itself.
  const bool listed =
      std::any_of(found->operators.begin(), found->operators.end(),
                  [&](const std::string& entry) { return encoding::unicode_lowercase(entry) == folded; });
  return ChannelMemberAccess{.operator_rights = found->has_operator_rights(nick, level),
                             .listed_operator = listed};
}

void ChannelRegistry::hand_over_guild_members(std::vector<GuildMemberHandOver> members) const {
  if (members.empty()) {
    return;
  }
  std::shared_ptr<GuildChannelPeers> guild;
  {
    std::shared_lock lock(cells_mutex_);
    // Locking the weak pointer keeps the guild alive through the call below; if it is already
    // gone, the members are dropped without a hand-over.
    guild = guild_.lock();
  }
  if (guild) {
    guild->take_back_channel_members(std::move(members));
  }
}

void ChannelRegistry::log_channel_event(std::string_view channel, std::string_view speaker,
                                        ChannelLogEvent event, std::string_view text) const {
  std::shared_ptr<const ChannelLogWriter> writer;
  {
    std::shared_lock lock(cells_mutex_);
    writer = channel_log_;
  }
  // Checked before the clock is read and the line is built, so a log that takes no lines costs
  // little.
  if (!writer || !writer->accepts_lines()) {
    return;
  }
  const std::chrono::local_seconds at = channel_log_local_time(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  // The same `at` goes into the line's text and to the writer, so the two cannot disagree around a
  // change of second or day.
  writer->queue_line(channel, channel_log_line(event, speaker, text, at, language_), at);
}

} // namespace kestrum
