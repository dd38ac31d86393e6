#include "links/publish/link_user_lifecycle.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/one_shot.hpp"
#include "channels/channel_link_relay.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "guild/guild_service.hpp"
#include "linked_share_query/link_browse_forwarder.hpp"
#include "linked_share_query/pending_search_table.hpp"
#include "links/publish/user_publications.hpp"
#include "points/online_rate_recorder.hpp"
#include "protocol/session/data_port.hpp"
#include "registry/session_changes.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void lifecycle_degraded() {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_LIFECYCLE_DEGRADED").emit();
}

// Whether the nick is also known behind a link now: then the user stays online for the
// network, and the guild, the hotlists and the online rate are not told.
bool present_behind_link(const LinkUserLifecycleHandles& handles, std::string_view name) {
  return handles.directory && handles.directory->lookup_network_user_location(name).has_value();
}

// The figures of a user whose last session ended: his totals, and no transfer in
// progress any more.
LifecycleSnapshot final_figures_of(const SessionIdentity& identity) {
  const TransferCounters& counters = identity.transfer_counters;
  LifecycleSnapshot figures;
  figures.name = identity.name;
  figures.total_uploads = counters.total_uploads;
  figures.total_downloads = counters.total_downloads;
  figures.status_third = counters.status_third ? std::int64_t{*counters.status_third} : -1;
  figures.status_fourth = counters.status_fourth ? std::int64_t{*counters.status_fourth} : -1;
  figures.shared_files = identity.shared_files;
  figures.link_speed = identity.link_speed;
  return figures;
}

void tell_online_rate(const LinkUserLifecycleHandles& handles, const SessionIdentity& identity,
                      std::uint64_t unix_time, bool online) {
  if (handles.online_rate && identity.account) {
    submit_online_rate_event(*handles.online_rate, {{identity.name}, unix_time, online});
  }
}

// A cloaked user's sign-off skips the watchers below Moderator: they saw it leave when
// it cloaked.
void tell_hotlists(const LinkUserLifecycleHandles& handles, std::string_view name, bool signed_on,
                   std::uint8_t link_speed, bool cloaked = false) {
  if (!handles.hotlist) {
    return;
  }
  if (const std::shared_ptr<HotlistContext> hotlist = handles.hotlist->upgrade()) {
    hotlist->notify_hotlist_watchers_except(name, signed_on, link_speed, {.cloaked = cloaked});
  }
}

bool failed(RecordPublication publication) {
  return publication == RecordPublication::Failed;
}

// Whether any link is there to hear of a user. With none, what is read and built for the
// links would go nowhere: each sends to the links there are when it sends (a link still in
// setup counts, and holds what it is sent until its sync), and a link that comes later
// takes the users in its sync as the registry holds them then, this change included.
bool any_link(ServerLinkRuntime& links) {
  auto guard = links.registry().lock();
  return !(*guard).sessions().empty();
}

// A login's steps once its record was read (none without links).
void on_login(const LinkUserLifecycleHandles& handles, ServerLinkRuntime* links,
              const SessionLoginEvent& login, ReadUserRecord record) {
  const std::string& name = login.identity.name;
  if (!login.first_terminal) {
    if (links != nullptr && failed(publish_read_user_record(*links, std::move(record)))) {
      lifecycle_degraded();
    }
    return;
  }
  const bool remote = present_behind_link(handles, name);
  const bool linked = links == nullptr || publish_read_user_update(*links, std::move(record));
  if (!remote) {
    tell_online_rate(handles, login.identity, login.unix_time, true);
    if (const std::shared_ptr<GuildService> guild = handles.guild.lock()) {
      guild->announce_user_presence(name);
    }
    tell_hotlists(handles, name, true, login.identity.link_speed);
  }
  if (!linked) {
    lifecycle_degraded();
  }
}

// The most logins one run reads together.
constexpr std::size_t kLoginRunMost = 64;
// The most runs read ahead of the one being published.
constexpr std::size_t kLoginRunsAheadMost = 4;

// Logins queued one behind the other, with their users' records being read: the first
// terminal's the full update, a further terminal's the record to the Kestrum links.
struct LoginRun {
  std::shared_ptr<ServerLinkRuntime> links{};
  std::vector<SessionLoginEvent> logins{};
  std::optional<UserRecordReads> reads{}; // none without links
};

// The run that starts with `first` and takes the logins queued right behind it; the
// first other item it meets is left in `held`. The reads start at once.
LoginRun start_login_run(const LinkUserLifecycleHandles& handles, LifecycleReceiver& events,
                         std::optional<LifecycleItem>& held, SessionLoginEvent first) {
  LoginRun run{.links = handles.links.lock()};
  run.logins.push_back(std::move(first));
  while (run.logins.size() < kLoginRunMost) {
    std::optional<LifecycleItem> next = events.try_pop();
    if (!next) {
      break;
    }
    if (auto* login = std::get_if<SessionLoginEvent>(&*next)) {
      run.logins.push_back(std::move(*login));
      continue;
    }
    held = std::move(next);
    break;
  }
  if (run.links && any_link(*run.links)) {
    std::vector<UserRecordRequest> requests;
    requests.reserve(run.logins.size());
    for (const SessionLoginEvent& login : run.logins) {
      requests.push_back(UserRecordRequest{.user_name = login.identity.name,
                                           .full_update = login.first_terminal,
                                           .dialects = kKestrumDialectOnly});
    }
    run.reads.emplace(run.links, std::move(requests));
  }
  return run;
}

asio::awaitable<void> finish_login_run(const LinkUserLifecycleHandles& handles, LoginRun run) {
  std::vector<ReadUserRecord> records;
  if (run.reads) {
    records = co_await take_user_records(std::move(*run.reads));
  }
  records.resize(run.logins.size());
  for (std::size_t i = 0; i < run.logins.size(); ++i) {
    SessionLoginEvent& login = run.logins[i];
    on_login(handles, run.links.get(), login, std::move(records[i]));
    // The user's record is queued on every link now (or none was due): what the session
    // sends over a link from here on follows it.
    login.announced.announce();
  }
}

void relay_part(const LinkUserLifecycleHandles& handles, ServerLinkRuntime* links,
                const std::string& name, const std::string& channel) {
  if (links != nullptr) {
    ChannelMembershipRelay part;
    part.nick = name;
    part.channel = channel;
    const LinkRelayResult sent = links->relay_membership_frames(part);
    if (!sent) {
      DiagnosticLine("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED")
          .field("error", error_debug(sent.error()))
          .emit();
    }
  }
  if (const std::shared_ptr<GuildService> guild = handles.guild.lock()) {
    const std::shared_ptr<SessionRegistry> sessions = handles.sessions.lock();
    relay_channel_membership_to_guild(*guild, sessions.get(), false, name, channel);
  }
}

asio::awaitable<void> on_logout(const LinkUserLifecycleHandles& handles,
                                std::shared_ptr<ServerLinkRuntime> links, SessionLogoutEvent logout) {
  const std::string& name = logout.identity.name;
  // Browses the terminal still waits for over links would otherwise hold their plans
  // until the time-out.
  if (const std::shared_ptr<UserEgress> egress = handles.egress ? handles.egress->upgrade() : nullptr) {
    co_await end_browses_of_terminal(*egress, name, logout.handle);
  }
  // So does a search of the terminal that other servers or guild peers still answer.
  if (const std::shared_ptr<PendingSearchTable> searches =
          handles.searches ? handles.searches->upgrade() : nullptr) {
    (void)searches->end_requester(PendingSearchKey{nick_key(name), logout.handle});
  }
  // And the browses it asked of guild peers, which the peers would go on answering.
  if (const std::shared_ptr<LinkBrowseForwarder> browses =
          handles.browses ? handles.browses->upgrade() : nullptr) {
    browses->withdraw_terminal_browses(name, logout.handle);
  }
  if (logout.last_terminal) {
    const bool remote = present_behind_link(handles, name);
    // The departure names the user only, and the linked servers store the totals they
    // hold for him at it: his last transfer reports reach them first, as the state
    // update they asked for would have but for the logout that came before it ran.
    const bool told = !links || logout.yielded || !logout.identity.account ||
                      !logout.identity.transfer_counters.observed ||
                      publish_user_state_update(*links, final_figures_of(logout.identity));
    // A terminal that gave its name up to the user's login on a linked server was never
    // his for the other servers: a departure would take the name from the login that
    // keeps it.
    const bool kicked = !links || logout.yielded || publish_remote_kick(*links, name);
    const bool linked = told && kicked;
    if (!remote) {
      tell_online_rate(handles, logout.identity, logout.unix_time, false);
      if (const std::shared_ptr<GuildService> guild = handles.guild.lock()) {
        guild->announce_local_departure(name);
      }
      tell_hotlists(handles, name, false, 0, logout.identity.cloaked);
    }
    if (!linked) {
      lifecycle_degraded();
    }
    co_return;
  }
  const std::shared_ptr<ChannelRegistry> channels =
      handles.channels ? handles.channels->upgrade() : nullptr;
  for (const std::string& channel : logout.channel_names) {
    // Still a member through another terminal: nothing to relay. A registry that cannot
    // tell writes its line and counts the user as gone from the channel.
    if (channels && !channel_membership_unchanged(*channels, channel, name, false)) {
      continue;
    }
    relay_part(handles, links.get(), name, channel);
  }
  if (links && failed(co_await publish_user_record_filtered(links, name, kKestrumDialectOnly))) {
    lifecycle_degraded();
  }
}

// 703 "name port" to every link; false when it cannot be built (a name with a space, a
// port that is no port number, so no receiver could read it) or does not fit.
bool broadcast_data_port(ServerLinkRuntime& links, const std::string& name,
                         const std::string& port_text) {
  const std::optional<std::int32_t> own = links.own_server_id();
  std::optional<LinkFrame> frame = protocol::encode_linked_message_703(name, port_text);
  if (!own || !frame) {
    return false;
  }
  auto guard = links.registry().lock();
  return broadcast_dialect_frames(*guard, *own, frames_by_dialect(*frame, *frame, *frame), kEveryDialect);
}

// Applies a delegated change with a completion slot of its own, so that the requester
// hears only after the link steps. The outcome of the request's kind, or none when the
// registry gave none.
template <class Outcome, class Request>
std::optional<Outcome> apply_here(SessionRegistry& registry, Request& request) {
  auto ends = make_one_shot<DelegatedChangeOutcome>();
  std::shared_ptr<LifecycleCompletionSlot> requester = std::move(request.completion);
  request.completion = std::make_shared<LifecycleCompletionSlot>(std::move(ends.first));
  registry.apply_delegated_change(request); // a copy: the link steps still read the request
  request.completion = std::move(requester);
  std::optional<DelegatedChangeOutcome> outcome;
  (void)ends.second.try_take(outcome);
  Outcome* own = outcome ? std::get_if<Outcome>(&*outcome) : nullptr;
  return own != nullptr ? std::optional<Outcome>(std::move(*own)) : std::nullopt;
}

template <class Outcome>
void complete(const std::shared_ptr<LifecycleCompletionSlot>& slot,
              std::optional<Outcome> outcome) {
  if (slot && outcome) {
    slot->complete(DelegatedChangeOutcome(std::move(*outcome)));
  }
}

// The terminals a data-port change was applied to: the one session, or every terminal
// of the user.
std::vector<SessionHandle> changed_terminals(const SessionRegistry& registry,
                                             const LifecycleTarget& target) {
  std::vector<SessionHandle> terminals;
  if (const auto* one = std::get_if<SessionHandle>(&target)) {
    terminals.push_back(*one);
    return terminals;
  }
  for (const TerminalHandlePair& terminal :
       registry.terminal_handles_by_username(std::get<std::string>(target))) {
    terminals.push_back(terminal.handle);
  }
  return terminals;
}

asio::awaitable<void> on_data_port_change(const LinkUserLifecycleHandles& handles,
                                          SessionRegistry& registry,
                                          std::shared_ptr<ServerLinkRuntime> links,
                                          DataPortChangeRequest request) {
  auto changed = apply_here<DataPortChangeOutcome>(registry, request);
  // The backup exchange tells a holder's address with its status: every applied change
  // has it sent again, a refused one not.
  if (handles.backup_status && changed && *changed) {
    for (SessionHandle& terminal : changed_terminals(registry, request.target)) {
      handles.backup_status(std::move(terminal));
    }
  }
  // Only a change that took place is told: a refusal or an unchanged port is not.
  if (links && changed && *changed && **changed && any_link(*links)) {
    const std::string name = ***changed;
    const bool sent = broadcast_data_port(*links, name, request.port_text);
    const RecordPublication record =
        co_await publish_user_record_filtered(links, name, kKestrumDialectOnly);
    if (!sent || failed(record)) {
      changed = DataPortChangeOutcome(std::unexpected(SessionRegistryError::LinkPropagationFailed));
    }
  }
  complete(request.completion, std::move(changed));
}

asio::awaitable<void> on_link_speed_change(const LinkUserLifecycleHandles& handles,
                                           SessionRegistry& registry,
                                           std::shared_ptr<ServerLinkRuntime> links,
                                           LinkSpeedChangeRequest request) {
  auto changed = apply_here<LinkSpeedChangeOutcome>(registry, request);
  const bool applied = changed && *changed &&
                       (*changed)->outcome == LinkSpeedChange::Outcome::Changed &&
                       (*changed)->snapshot;
  if (applied) {
    // The member lines of the user's channels carry the speed as their link type.
    if (const std::shared_ptr<ChannelRegistry> channels =
            handles.channels ? handles.channels->upgrade() : nullptr) {
      channels->update_member_speed((*changed)->snapshot->name, request.link_speed);
    }
  }
  if (links && applied) {
    const std::string name = (*changed)->snapshot->name;
    if (!co_await publish_pending_user_update(links, name)) {
      changed =
          LinkSpeedChangeOutcome(std::unexpected(SessionRegistryError::LinkPropagationFailed));
    }
  }
  complete(request.completion, std::move(changed));
}

// Any item but a login.
asio::awaitable<void> on_item(const LinkUserLifecycleHandles& handles, LifecycleItem item) {
  if (auto* job = std::get_if<LifecycleJob>(&item)) {
    co_await std::move(job->run);
    co_return;
  }
  std::shared_ptr<ServerLinkRuntime> links = handles.links.lock();
  if (auto* logout = std::get_if<SessionLogoutEvent>(&item)) {
    co_await on_logout(handles, std::move(links), std::move(*logout));
  } else if (const std::shared_ptr<SessionRegistry> registry = handles.sessions.lock()) {
    // A registry already gone drops the change, which its requester reads as no answer.
    if (auto* port = std::get_if<DataPortChangeRequest>(&item)) {
      co_await on_data_port_change(handles, *registry, std::move(links), std::move(*port));
    } else if (auto* speed = std::get_if<LinkSpeedChangeRequest>(&item)) {
      co_await on_link_speed_change(handles, *registry, std::move(links), std::move(*speed));
    }
  }
}

} // namespace

asio::awaitable<void> run_link_user_lifecycle(LifecycleReceiver events,
                                              LinkUserLifecycleHandles handles) {
  std::optional<LifecycleItem> held; // taken out of the queue, handled next
  std::deque<LoginRun> ahead;        // the next runs of logins, their reads started
  for (;;) {
    std::optional<LoginRun> run;
    if (!ahead.empty()) {
      run.emplace(std::move(ahead.front()));
      ahead.pop_front();
    } else {
      std::optional<LifecycleItem> item = std::exchange(held, std::nullopt);
      if (!item) {
        item = co_await events.pop();
      }
      if (!item) {
        co_return;
      }
      if (auto* login = std::get_if<SessionLoginEvent>(&*item)) {
        run = start_login_run(handles, events, held, std::move(*login));
      } else {
        co_await on_item(handles, std::move(*item));
        continue;
      }
    }
    // While this run is published, the logins already queued behind it are read, a few
    // runs deep so that every pool thread can read one; the runs are published in turn.
    while (!held && ahead.size() < kLoginRunsAheadMost) {
      std::optional<LifecycleItem> next = events.try_pop();
      if (!next) {
        break;
      }
      if (auto* login = std::get_if<SessionLoginEvent>(&*next)) {
        ahead.push_back(start_login_run(handles, events, held, std::move(*login)));
      } else {
        held = std::move(next);
      }
    }
    co_await finish_login_run(handles, std::move(*run));
  }
}

} // namespace kestrum
