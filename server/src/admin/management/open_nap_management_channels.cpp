// The registered channel operations of the management backend. Registering or changing
// a channel drives the live channel through the channel commands as the console user
// and then stores the registration from what the live channel holds, so a refusal of a
// command (a level, a name) leaves nothing stored that the live channel does not show.

#include <algorithm>
#include <exception>
#include <utility>

#include "admin/management/console_channel_commands.hpp"
#include "admin/management/open_nap_management_backend.hpp"
#include "channels/channel_list.hpp"
#include "channels/channel_list_jobs.hpp"
#include "channels/records/channel_definition.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "persistence/names/list_filters.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using Outcome = ChannelMutationOutcome;
using Live = std::expected<std::optional<ChannelSnapshot>, ChannelMutationError>;

Outcome failed(ChannelMutationError error) { return Outcome{error}; }

// The live channel `name`: none when absent; Invalid for an unusable name, Unavailable
// for any other failure of the registry.
Live live_channel(const ChannelRegistry& registry, std::string_view name) {
  // The registry sees no channel by such a name; the page is told the name is unusable.
  if (!is_keyable_name(name)) {
    return std::unexpected(ChannelMutationError::Invalid);
  }
  auto snapshot = registry.channel_snapshot(name);
  if (!snapshot) {
    return std::unexpected(ChannelMutationError::Unavailable);
  }
  return std::move(*snapshot);
}

bool is_registered(const ChannelSnapshot& channel) {
  return (channel.modes & ChannelModes::kRegistered) != 0;
}

std::string mode_words(const std::string& channel, const ChannelSaveRequest& request, bool create) {
  const auto sign = [](bool on) { return on ? "+" : "-"; };
  std::string text = channel;
  if (create) {
    text += " +REGISTERED";
  }
  text += std::string(" ") + sign(request.is_private) + "PRIVATE " + sign(request.moderated) +
          "MODERATED " + sign(request.topic_changeable) + "TOPIC";
  return text;
}

} // namespace

boost::asio::awaitable<ChannelMutationOutcome>
OpenNapManagementBackend::save_registered_channel(ChannelSaveRequest request, bool create) {
  using Error = ChannelMutationError;
  // Console is the server's own level: no channel asks for it.
  const std::optional<UserLevel> level = user_level_from_number(request.min_level);
  if (!level || *level == UserLevel::Console) {
    co_return failed(Error::Invalid);
  }
  const auto definition = ChannelDefinition::create(request.name, request.topic, request.is_private,
                                                    *level, request.member_limit);
  if (!definition) {
    co_return failed(Error::Invalid);
  }
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime || !runtime->channel_registry) {
    co_return failed(Error::Unavailable);
  }
  std::string live_name = definition->name();
  if (create && runtime->prepend_channel_hash->load(std::memory_order_relaxed) &&
      !live_name.starts_with('#')) {
    live_name.insert(live_name.begin(), '#');
  }
  const Live before = live_channel(*runtime->channel_registry, live_name);
  if (!before) {
    co_return failed(before.error());
  }
  bool store = true;
  if (!*before) {
    if (!create) {
      co_return failed(Error::NotFound);
    }
  } else if (create) {
    if (is_registered(**before)) {
      co_return failed(Error::Exists);
    }
  } else {
    store = is_registered(**before);
    if (!store && request.anonymous) {
      co_return failed(Error::Invalid);
    }
  }
  const std::string name = *before ? (*before)->name : live_name;

  auto context = acquire_console_command_context(service_);
  if (!context) {
    co_return failed(Error::Unavailable);
  }
  const bool utf8 = context->console.identity.text_encoding == 1;
  std::optional<std::string> refusal;
  if (create) {
    auto replies =
        co_await run_console_channel_command(*context, ConsoleChannelCommand::Create, name);
    if (!replies) {
      co_return failed(Error::Unavailable);
    }
    refusal = first_channel_refusal(*replies, utf8);
  }
  const std::pair<ConsoleChannelCommand, std::string> steps[] = {
      {ConsoleChannelCommand::Topic, name + " " + request.topic},
      {ConsoleChannelCommand::Limit, name + " " + std::to_string(request.member_limit)},
      {ConsoleChannelCommand::Level, name + " " + std::to_string(request.min_level)},
      {ConsoleChannelCommand::Modes, mode_words(name, request, create)},
  };
  for (const auto& [kind, text] : steps) {
    auto replies = co_await run_console_channel_command(*context, kind, text);
    if (!replies) {
      co_return failed(Error::Unavailable);
    }
  }

  const Live after = live_channel(*runtime->channel_registry, name);
  if (!after) {
    co_return failed(after.error());
  }
  if (!*after) {
    co_return create ? Outcome{Outcome::Refused{std::move(refusal)}} : failed(Error::NotFound);
  }
  const ChannelSnapshot& channel = **after;
  if (!store) {
    co_return Outcome{channel.name};
  }
  if (!is_registered(channel)) {
    co_return Outcome{Outcome::Refused{std::move(refusal)}};
  }
  const ChannelJobs* jobs = runtime->channel_list ? runtime->channel_list->jobs() : nullptr;
  if (jobs == nullptr) {
    co_return failed(Error::Unavailable);
  }
  // The commands registered the channel, which stored it: the save brings the stored
  // definition to the live one and adds the anonymity, which no command sets.
  RegisteredChannelRequest saved{channel.name,
                                 channel.topic,
                                 (channel.modes & ChannelModes::kPrivate) != 0,
                                 saturated_user_level(channel.min_level),
                                 channel.member_limit,
                                 request.anonymous};
  auto job = [jobs, saved = std::move(saved)] {
    auto stored = jobs->upsert_registered_channel(saved, false);
    if (!stored && stored.error() == RegisteredChannelUpsertError::NotFound) {
      stored = jobs->upsert_registered_channel(saved, true);
    }
    return stored;
  };
  try {
    auto stored = co_await pool_.run(std::move(job));
    if (!stored) {
      co_return failed(static_cast<Error>(stored.error()));
    }
  } catch (const std::exception&) {
    co_return failed(Error::Unavailable);
  }
  // The commands told the linked servers all but the anonymity: the channel as it now
  // is tells them that too.
  co_await broadcast_channel_definition_to_links(*runtime, channel.name);
  co_return Outcome{channel.name};
}

boost::asio::awaitable<ChannelMutationOutcome>
OpenNapManagementBackend::remove_registered_channel(std::string name) {
  using Error = ChannelMutationError;
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime || !runtime->channel_registry) {
    co_return failed(Error::Unavailable);
  }
  const Live before = live_channel(*runtime->channel_registry, name);
  if (!before) {
    co_return failed(before.error());
  }
  if (!*before) {
    co_return failed(Error::NotFound);
  }
  const std::string display = (*before)->name;
  auto context = acquire_console_command_context(service_);
  if (!context) {
    co_return failed(Error::Unavailable);
  }
  auto replies = co_await run_console_channel_command(*context, ConsoleChannelCommand::Drop, display);
  if (!replies) {
    co_return failed(Error::Unavailable);
  }
  const Live after = live_channel(*runtime->channel_registry, display);
  if (!after) {
    co_return failed(after.error());
  }
  if (!*after) {
    co_return Outcome{display};
  }
  co_return Outcome{
      Outcome::Refused{first_channel_refusal(*replies, context->console.identity.text_encoding == 1)}};
}

std::expected<std::string, ManagementOutcome>
OpenNapManagementBackend::set_channel_motd(const std::string& name, std::string motd) {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  const ChannelJobs* jobs =
      runtime && runtime->channel_list ? runtime->channel_list->jobs() : nullptr;
  if (jobs == nullptr) {
    return std::unexpected(ManagementOutcome::Unavailable);
  }
  auto stored = jobs->set_channel_motd(name, std::move(motd));
  if (!stored) {
    return std::unexpected(stored.error() == ChannelMotdError::NotFound
                               ? ManagementOutcome::NotFound
                               : ManagementOutcome::Unavailable);
  }
  return std::move(*stored);
}

std::uint64_t OpenNapManagementBackend::protocol_payload_limit() const {
  const std::shared_ptr<const SessionRuntime>& runtime = service_.session_runtime();
  // Without a running service nothing is sent, and the operation answers unavailable.
  return runtime ? runtime->max_payload : protocol::kWireMaxPayload;
}

} // namespace kestrum
