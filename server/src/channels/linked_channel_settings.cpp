/*
 * Applies mode, level, limit and topic changes that arrive with a linked actor's name and level.
 * Mode, limit and topic first read a channel snapshot and judge the actor against it, while the
 * level change leaves that judgement to its job. The change itself runs as a job on the channel
 * list, and the coroutine waits for its answer. Notices go out only after the job succeeded, and
 * they are worded from the names and values it returned where it returns them.
 */
#include "channels/linked_channel_settings.hpp"

#include <algorithm>
#include <utility>

#include "channels/channel_list.hpp"
#include "channels/channel_setting_events.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_operator_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "encoding/ascii_case.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;
using ValueAnswer = std::expected<std::optional<ChannelValueChange>, ChannelError>;

// The channel as it is now; none when absent.
std::expected<std::optional<ChannelSnapshot>, ChannelError> live_channel(const SessionRuntime& runtime,
                                                                         std::string_view channel) {
  // Both services are checked here, so callers that got a snapshot may dereference the registry
  // and the list without testing them again.
  if (!runtime.channel_registry || !runtime.channel_list) {
    return std::unexpected(ChannelError::Storage);
  }
  auto snapshot = runtime.channel_registry->channel_snapshot(channel);
  if (!snapshot) {
    // A name the registry rejects counts as an absent channel, not as a failure, so callers handle
    // both as "nothing to do".
    if (snapshot.error() == ChannelError::InvalidChannel) {
      return std::nullopt;
    }
    return std::unexpected(snapshot.error());
  }
  return *snapshot;
}

// Whether the actor may change the channel's modes or limit.
bool may_set(std::uint64_t actor_level, const ChannelSnapshot& live) {
  // Both tests must hold: a Moderator is still refused when the channel's minimum level is higher
  // than the actor's own.
  return is_moderator_or_above(saturated_user_level(actor_level)) &&
         level_number_at_least(actor_level, live.min_level);
}

void tell_members(const SessionRuntime& runtime, std::string_view channel, std::string_view text,
                  std::optional<std::string_view> text_below_moderator = std::nullopt) {
  auto batch = runtime.channel_registry->member_text_notices(channel, text, text_below_moderator);
  // A batch that could not be built is dropped without an error, because the setting has already
  // been changed and the caller's answer must still say so.
  if (batch) {
    deliver_membership_notifications(*runtime.channel_registry, std::move(*batch));
  }
}

} // namespace

// Folds the words into one target mask before any job starts, so the channel gets a single update
// and the operators at most one notice, however many words came in.
boost::asio::awaitable<ValueAnswer>
apply_linked_channel_mode(const SessionRuntime& runtime, std::string actor, std::uint64_t actor_level,
                          std::string channel, std::vector<std::string> words) {
  auto live = live_channel(runtime, channel);
  if (!live || !*live) {
    // The outer error is a registry failure and the inner empty value an absent channel; only the
    // first is passed on as an error.
    co_return live ? ValueAnswer(std::nullopt) : std::unexpected(live.error());
  }
  const std::uint64_t current = (*live)->modes & ChannelModes::kAll;
  if (!may_set(actor_level, **live)) {
    // Equal old and new values are how a refusal reads to the caller, the same as a change that
    // had no effect.
    co_return ChannelValueChange{(*live)->name, current, current};
  }
  std::uint64_t modes = current;
  RegistrationRequest request = RegistrationRequest::Unchanged;
  for (const std::string& word : words) {
    const std::optional<ChannelModeWordEffect> effect = channel_mode_word_effect(word);
    if (!effect) {
      continue;
    }
    // From no modes, "+r" then "-r" sets the bit and clears it again, so the mask ends as it
    // began, but the request ends as Unregister. That is why the job runs even when the mask
    // equals the current one.
    modes = effect->set ? (modes | effect->bit) : (modes & ~effect->bit);
    if (effect->bit == ChannelModes::kRegistered) {
      request = effect->set ? RegistrationRequest::Register : RegistrationRequest::Unregister;
    }
  }
  const auto job = [channel, modes, request](const ChannelJobs& jobs) {
    return jobs.set_modes(channel, modes, request);
  };
  ValueAnswer outcome = co_await await_channel_job(*runtime.channel_list, std::move(job));
  // The job's own old and new values decide, not the snapshot's, since the channel may have
  // changed while this coroutine waited.
  if (outcome && *outcome && (*outcome)->old_value != (*outcome)->new_value) {
    operator_notice_channel_mode(runtime, actor, (*outcome)->name,
                                 format_channel_mode_changes((*outcome)->old_value,
                                                             (*outcome)->new_value));
  }
  co_return outcome;
}

// Takes no snapshot: the actor's level travels into the job, which does the judging, and a refusal
// comes back as an outcome other than Changed.
boost::asio::awaitable<std::expected<ChannelLevelChange, ChannelError>>
apply_linked_channel_level(const SessionRuntime& runtime, std::string actor, std::uint64_t actor_level,
                           std::string channel, std::uint64_t new_level, bool actor_cloaked) {
  if (!runtime.channel_registry || !runtime.channel_list) {
    co_return std::unexpected(ChannelError::Storage);
  }
  const auto job = [channel, actor_level, new_level](const ChannelJobs& jobs) {
    return jobs.set_level(channel, actor_level, new_level);
  };
  std::expected<ChannelLevelChange, ChannelError> outcome =
      co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (outcome && outcome->outcome == ChannelLevelChange::Outcome::Changed && outcome->name) {
    const std::string level = channel_level_display_name(runtime, new_level);
    const auto notice = [&](std::string_view shown) {
      return render_protocol_text(Key::CHANNEL_LEVEL, runtime.language,
                                  {{"actor", shown}, {"channel", *outcome->name}, {"level", level}});
    };
    // Kept in a named local because the members' notice takes only a view of this text. Without a
    // cloak it is empty, and all members get the text with the actor's name.
    const std::optional<std::string> hidden =
        actor_cloaked ? std::optional(notice("Operator")) : std::nullopt;
    tell_members(runtime, *outcome->name, notice(actor), hidden);
  }
  co_return outcome;
}

boost::asio::awaitable<ValueAnswer>
apply_linked_channel_limit(const SessionRuntime& runtime, std::string actor, std::uint64_t actor_level,
                           std::string channel, std::uint16_t limit) {
  auto live = live_channel(runtime, channel);
  if (!live || !*live) {
    co_return live ? ValueAnswer(std::nullopt) : std::unexpected(live.error());
  }
  if (!may_set(actor_level, **live)) {
    // A refusal reports the present limit as both old and new, so a caller sees no change.
    co_return ChannelValueChange{(*live)->name, (*live)->member_limit, (*live)->member_limit};
  }
  const auto job = [channel, limit](const ChannelJobs& jobs) { return jobs.set_limit(channel, limit); };
  ValueAnswer outcome = co_await await_channel_job(*runtime.channel_list, std::move(job));
  // Setting a limit of 50 on a channel that already has 50 succeeds but tells nobody.
  if (outcome && *outcome && (*outcome)->old_value != (*outcome)->new_value) {
    const std::string limit_text = std::to_string((*outcome)->new_value);
    tell_members(runtime, (*outcome)->name,
                 render_protocol_text(Key::CHANNEL_LIMIT_WALLOP, runtime.language,
                                      {{"actor", actor}, {"channel", (*outcome)->name},
                                       {"limit", limit_text}}));
  }
  co_return outcome;
}

// Success covers a topic that was set, a refused actor and an absent channel alike, so a caller
// cannot tell them apart; only registry and job failures are errors.
boost::asio::awaitable<std::expected<void, ChannelError>>
apply_linked_channel_topic(const SessionRuntime& runtime, std::string actor, std::uint64_t actor_level,
                           std::string channel, std::string topic) {
  auto live = live_channel(runtime, channel);
  if (!live) {
    co_return std::unexpected(live.error());
  }
  if (!*live) {
    co_return std::expected<void, ChannelError>{};
  }
  const ChannelSnapshot& snapshot = **live;
  const std::string folded_channel = encoding::ascii_lowercase(snapshot.name);
  const std::vector<std::string> joined =
      runtime.channel_registry->channels_of_linked_user(actor, std::nullopt);
  // Names are compared with ASCII case folded on both sides, so "#Room" and "#room" are the same
  // channel.
  const bool member = std::ranges::any_of(joined, [&](const std::string& name) {
    return encoding::ascii_lowercase(name) == folded_channel;
  });
  const bool topic_mode = (snapshot.modes & ChannelModes::kTopic) != 0;
  bool allowed = false;
  if (!member) {
    allowed = is_moderator_or_above(saturated_user_level(actor_level));
  } else if (is_moderator_or_above(saturated_user_level(actor_level))) {
    // A member at Moderator level in a channel with a higher minimum level gets through only when
    // the topic mode is set. Being a listed operator does not help here, as that list is read only
    // for lower levels.
    allowed = level_number_at_least(actor_level, snapshot.min_level) || topic_mode;
  } else {
    const std::string folded_actor = encoding::ascii_lowercase(actor);
    allowed = topic_mode || std::ranges::any_of(snapshot.operators, [&](const std::string& name) {
                return encoding::ascii_lowercase(name) == folded_actor;
              });
  }
  if (!allowed) {
    co_return std::expected<void, ChannelError>{};
  }
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  // Settings that could not be loaded turn rich text off and do not stop the topic change.
  const bool rich_text = settings && settings->channel_rtf_enabled;
  const auto job = [channel, topic, rich_text](const ChannelJobs& jobs) {
    return jobs.set_topic(channel, topic, rich_text);
  };
  auto change = co_await await_channel_job(*runtime.channel_list, std::move(job));
  if (!change) {
    co_return std::unexpected(change.error());
  }
  // An empty answer from a successful job means there is nothing to announce.
  if (*change) {
    const std::string name = (*change)->name;
    flush_channel_notifications(runtime, std::move((*change)->notifications), name, topic);
    // An actor outside the channel changes the topic without these two notices; the notifications
    // the job returned were already flushed above in either case.
    if (member) {
      const std::string level_text = channel_level_display_name(runtime, actor_level);
      tell_members(runtime, name,
                   render_channel_topic_notice(runtime.language, actor, name, level_text, topic,
                                               true));
      operator_notice_channel_topic(runtime, level_text, actor, name, topic);
    }
  }
  co_return std::expected<void, ChannelError>{};
}

} // namespace kestrum
