#include "linked_commands/linked_small_updates.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "channels/registry/channel_registry.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_service.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "protocol/session/data_port.hpp"
#include "protocol/links/link_command.hpp"
#include "protocol/links/link_user_state.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

using O = LinkCommandOutcome;

void data_port_degraded(std::string_view why) {
  DiagnosticLine("KESTRUM_DATA_PORT_CHANGE_DEGRADED " + std::string(why)).emit();
}

void user_update_degraded(std::string_view why) {
  DiagnosticLine("KESTRUM_LINKED_USER_UPDATE_DEGRADED " + std::string(why)).emit();
}

// The tail form of a state update carries exactly eleven words.
constexpr std::size_t kStateTailFormWords = 11;

RemoteStateUpdate state_update_figures(const protocol::DecodedLinkUserState& state) {
  return RemoteStateUpdate{.total_uploads = state.first_figure,
                           .total_downloads = state.second_figure,
                           .current_uploads = state.counters[0],
                           .current_downloads = state.counters[1],
                           .link_speed = state.speed_class,
                           .shared_files = state.third_figure};
}

// The two fields of an 8002 or 8028 (as its decoder read them) in the link's encoding:
// the first word and the rest.
struct TwoTexts {
  std::string first;
  std::string rest;
};

std::optional<TwoTexts> two_texts_of(const LinkCommandOrigin& origin,
                                     const std::optional<protocol::FirstTokenSplit>& split) {
  if (!split) {
    return std::nullopt;
  }
  auto first = protocol::decode_session_text(origin.utf8(), split->first);
  auto rest = protocol::decode_session_text(origin.utf8(), split->rest);
  if (!first || !rest) {
    return std::nullopt;
  }
  return TwoTexts{std::move(*first), std::move(*rest)};
}

} // namespace

LinkCommandOutcome run_linked_data_port(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                                        const LinkFrame& frame) {
  const std::optional<protocol::LinkedDataPortChange> change =
      protocol::decode_linked_data_port_change(frame);
  if (!change) {
    data_port_degraded("link-payload");
    return O::Executed;
  }
  const std::string_view name = change->sender;
  if (!encoding::is_valid_utf8(name)) {
    data_port_degraded("link-encoding");
    return O::Executed;
  }
  UserDirectory* directory = context.runtime->user_directory.get();
  if (directory == nullptr) {
    return O::Executed;
  }
  const auto entry = find_linked_user(*directory, name, origin.generation);
  if (entry && directory->set_remote_data_port(entry->name, entry->link_id, entry->link_slot, change->port) == 2) {
    data_port_degraded("remote-directory");
  }
  return O::Executed;
}

LinkCommandOutcome run_linked_state_update(const LinkedCommandContext& context,
                                           const LinkCommandOrigin& origin, const LinkFrame& frame) {
  const std::optional<protocol::DecodedLinkUserState> state = protocol::decode_link_user_state(frame);
  if (!state) {
    user_update_degraded("link-payload");
    return O::Executed;
  }
  if (!encoding::is_valid_utf8(state->nick)) {
    user_update_degraded("link-encoding");
    return O::Executed;
  }
  if (protocol::tokenize_payload(frame.payload.view()).size() == kStateTailFormWords) {
    return O::Executed;
  }
  const SessionRuntime& runtime = *context.runtime;
  UserDirectory* directory = runtime.user_directory.get();
  if (directory == nullptr) {
    return O::Executed;
  }
  const auto entry = find_linked_user(*directory, state->nick, origin.generation);
  if (!entry) {
    return O::Executed;
  }
  const std::uint8_t stored =
      directory->apply_remote_state_update(entry->name, entry->link_id, entry->link_slot, state_update_figures(*state));
  if (stored == 2) {
    user_update_degraded("remote-directory");
    return O::Executed;
  }
  if (stored != 1 || (runtime.registry && runtime.registry->snapshot_by_username(nick_key(entry->name)))) {
    return O::Executed;
  }
  const std::optional<NetworkUserView> after = directory->lookup_network_user(entry->name);
  if (runtime.guild && after &&
      (after->shared_files != entry->shared_files || after->link_speed != entry->link_speed)) {
    runtime.guild->announce_user_update(after->name);
  }
  return O::Executed;
}

LinkCommandOutcome run_linked_channel_broadcast(const LinkedCommandContext& context,
                                                const LinkCommandOrigin& origin, const LinkFrame& frame) {
  if (origin.route != kLinkRouteBroadcast) {
    return O::Answered;
  }
  const std::optional<TwoTexts> texts =
      two_texts_of(origin, protocol::decode_link_channel_text(frame));
  if (!texts || !context.runtime->channel_registry) {
    return O::Dropped;
  }
  return context.runtime->channel_registry->broadcast_relayed_channel_text(texts->first, texts->rest)
             ? O::Answered
             : O::Dropped;
}

LinkCommandOutcome run_linked_timed_note(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                                         const LinkFrame& frame) {
  if (origin.route == kLinkRouteBroadcast) {
    return O::Answered;
  }
  const std::optional<TwoTexts> texts =
      two_texts_of(origin, protocol::decode_link_timed_note(frame));
  if (!texts) {
    return O::Dropped;
  }
  const SessionRuntime& runtime = *context.runtime;
  const bool local =
      runtime.registry && runtime.registry->snapshot_by_username(encoding::unicode_lowercase(texts->first));
  const bool remote = runtime.user_directory && runtime.user_directory->lookup_network_user(texts->first);
  // The same memo as invitations: the user may join the noted channel by its digits.
  if ((local || remote) && runtime.invitation_memo) {
    const auto now = static_cast<std::uint64_t>(unix_time_now_secs());
    runtime.invitation_memo->remember(texts->first, texts->rest, now);
  }
  return O::Answered;
}

} // namespace kestrum
