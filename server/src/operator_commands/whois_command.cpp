#include "operator_commands/whois_command.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "channels/registry/channel_registry.hpp"
#include "commands/whois_texts.hpp"
#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "core/unix_time.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "observability/client_software_class.hpp"
#include "operator_commands/operator_command_support.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/whois_reply.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "server_queries/server_statistics_events.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {
namespace {

using WhoisFrames = UserCommandOperations::Frames;

// What the blocking reads of a local whois found.
struct WhoisLocalRead {
  std::vector<UserProfile> terminals;
  std::optional<std::uint64_t> shared_bytes; // none: no catalogue, or no answer
  bool shared_bytes_failed = false;
  std::string point_suffix;
};

// An address in the protocol's number form (first octet in the lowest byte) as text.
std::string protocol_number_address_text(std::uint32_t number) {
  if (number == 0) {
    return "0.0.0.0";
  }
  return ipv4_octets_text(
      Ipv4Octets{static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                 static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)});
}

// Texts joined with "," in the order first seen, each distinct text once (compared byte
// for byte, so texts that differ in letter case are both kept).
class DistinctTexts {
public:
  void add(std::string_view text) {
    if (std::find(seen_.begin(), seen_.end(), text) != seen_.end()) {
      return;
    }
    if (!seen_.empty()) {
      joined_ += ',';
    }
    seen_.emplace_back(text);
    joined_ += text;
  }
  [[nodiscard]] const std::string& joined() const noexcept { return joined_; }

private:
  std::vector<std::string> seen_;
  std::string joined_;
};

// The lists of a whois reply's client field and extended fields over a user's logins. A
// value that several logins share is shown once: the lists say which addresses, ports
// and clients the user is on, as the online users page shows them, and the status line's
// "Logins: N" (from `count`, every login) says how many logins there are. Connecting
// ports are known for logins here only.
struct WhoisLoginLists {
  std::uint64_t count = 0;
  DistinctTexts addresses;
  DistinctTexts connecting_ports;
  DistinctTexts data_ports;
  DistinctTexts clients;

  void add(std::string_view address, std::optional<std::uint16_t> connecting_port,
           std::uint16_t data_port, std::string_view client) {
    addresses.add(address);
    data_ports.add(std::to_string(data_port));
    clients.add(client);
    if (connecting_port) {
      connecting_ports.add(std::to_string(*connecting_port));
    }
    ++count;
  }
};

// Texts for the requester: on the route, or 404s unless it is quiet.
WhoisFrames whois_text_frames(const SessionRuntime& runtime, const UserCommandCall& call,
                              bool quiet, std::initializer_list<std::string> texts) {
  WhoisFrames frames;
  for (const std::string& text : texts) {
    const auto bytes = protocol::encode_session_text_strict(call.utf8, text);
    if (!bytes) {
      continue;
    }
    for (protocol::SharedBytes& frame :
         build_notice_frames(runtime.max_payload, quiet, call.route, *bytes, call.utf8)) {
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

std::optional<protocol::SharedBytes> encode_whois_reply(const SessionRuntime& runtime,
                                                        const WhoisReplyFields& fields, bool utf8) {
  return whois_reply_fields(runtime.max_payload, fields, utf8);
}

WhoisReplyFields console_fields(const SessionRuntime& runtime, std::string_view nick,
                                const SessionSnapshot& requester) {
  WhoisReplyFields fields;
  fields.name = std::string(nick);
  fields.level_name = level_display_name(runtime, UserLevel::Console);
  const auto up = std::chrono::steady_clock::now() - runtime.started_at;
  fields.online_seconds =
      up.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  fields.status = "Active";
  if (runtime.egress) {
    fields.link_speed = runtime.egress->console_link_speed()->load();
  }
  fields.client = "Console";
  fields.extended = true;
  fields.extra_texts = {"0.0.0.0", "0", "0",
                        requester.identity.level == UserLevel::User ? server_alias(runtime)
                                                                    : runtime.server_name};
  fields.server_name = server_alias(runtime);
  return fields;
}

template <class Job>
boost::asio::awaitable<std::expected<login_job_value_t<Job>, LoginAuthorityError>>
run_whois_read(const SessionRuntime& runtime, Job job) {
  if (!runtime.login_authority) {
    auto done = job();
    if (!done) {
      co_return std::unexpected(LoginAuthorityError::Storage);
    }
    co_return std::move(*done);
  }
  co_return co_await runtime.login_authority->run_blocking(std::move(job));
}

// Tells each terminal of the target that did not opt out that it was looked up.
void send_whois_notices(const SessionRuntime& runtime, const std::vector<UserProfile>& terminals,
                        const SessionSnapshot& requester) {
  const std::string text = render_protocol_text(
      ProtocolTextKey::WHOIS_REQUEST_NOTICE, runtime.language,
      {{"requester_level", level_display_name(runtime, requester.identity.level)},
       {"requester", requester.identity.name},
       {"requester_ip", ipv4_octets_text(requester.identity.ipv4_address)}});
  for (const UserProfile& terminal : terminals) {
    const std::optional<SessionSnapshot> now = runtime.registry->snapshot_by_session(terminal.handle);
    if (!now || terminal.whois_notice_off ||
        (now->identity.mode_mask & protocol::kUserModeWhois) != 0) {
      continue;
    }
    const auto bytes = protocol::encode_session_text_strict(now->identity.text_encoding != 0, text);
    if (!bytes) {
      continue;
    }
    auto frame = protocol::encode_error_message(*bytes, runtime.max_payload);
    if (frame) {
      (void)runtime.registry->offer_frame(terminal.handle, std::move(*frame));
    }
  }
}

// The channels of the terminals, each once, in first-seen order; none when a channel
// lookup really failed.
std::optional<std::vector<std::string>> whois_channels(const SessionRuntime& runtime,
                                                       const std::vector<UserProfile>& terminals) {
  std::vector<std::string> channels;
  if (!runtime.channel_registry) {
    return channels;
  }
  for (const UserProfile& terminal : terminals) {
    const auto listed = runtime.channel_registry->channels_of_session(terminal.handle);
    if (!listed) {
      if (listed.error() == ChannelError::StaleSession) {
        continue;
      }
      DiagnosticLine("KESTRUM_WHOIS_DEGRADED local-channel-projection").emit();
      return std::nullopt;
    }
    for (const std::string& name : *listed) {
      if (std::find(channels.begin(), channels.end(), name) == channels.end()) {
        channels.push_back(name);
      }
    }
  }
  return channels;
}

// Tells a user behind a link that it was looked up, unless its published user mode
// opts out of whois notices. The link may refuse it; nothing waits on that.
boost::asio::awaitable<void> send_remote_whois_notice(const SessionRuntime& runtime,
                                                      const NetworkUserView& entry,
                                                      const LinkRoute& route,
                                                      const SessionSnapshot& requester) {
  if ((entry.mode_mask & protocol::kUserModeWhois) != 0) {
    co_return;
  }
  const std::string text = render_protocol_text(
      ProtocolTextKey::WHOIS_REQUEST_NOTICE, runtime.language,
      {{"requester_level", level_display_name(runtime, requester.identity.level)},
       {"requester", requester.identity.name},
       {"requester_ip", ipv4_octets_text(requester.identity.ipv4_address)}});
  const auto bytes =
      protocol::encode_session_text_strict(route.text_encoding == kLinkRouteUtf8, text);
  if (!bytes) {
    co_return;
  }
  protocol::Frame frame{protocol::wire(protocol::MessageType::ErrorMessage),
                        protocol::SharedBytes::freeze(std::string(*bytes))};
  (void)co_await deliver_frames_to_location(user_egress_of(runtime), remote_location_of(entry),
                                            std::move(frame));
}

boost::asio::awaitable<WhoisFrames> local_whois(const SessionRuntime& runtime,
                                                const UserCommandCall& call,
                                                const SessionSnapshot& requester,
                                                std::string nick, UserProfile profile) {
  const std::string key = nick_key(profile.name);
  auto job = [&runtime, key, profile]() -> std::expected<WhoisLocalRead, AccountStoreError> {
    WhoisLocalRead read;
    read.terminals = runtime.registry->whois_terminals_by_username(key);
    if (read.terminals.empty()) {
      read.terminals.push_back(profile);
    }
    if (runtime.shares) {
      if (const std::optional<ShareFigures> figures =
              runtime.registry->share_figures_of(profile.handle)) {
        read.shared_bytes = figures->bytes;
      } else {
        read.shared_bytes_failed = true;
      }
    }
    if (runtime.point_store) {
      const std::optional<PointSettings> settings = points_settings(runtime);
      if (settings && settings->enabled) {
        const auto balance = runtime.point_store->read_balance(profile.name);
        if (balance) {
          read.point_suffix = whois_point_suffix(runtime, *balance);
        }
      }
    }
    return read;
  };
  auto read = co_await run_whois_read(runtime, std::move(job));
  if (!read) {
    DiagnosticLine("KESTRUM_WHOIS_DEGRADED local-directory").emit();
    co_return WhoisFrames{};
  }
  const std::vector<UserProfile>& terminals = read->terminals;
  const std::optional<std::vector<std::string>> channels = whois_channels(runtime, terminals);
  if (!channels) {
    co_return WhoisFrames{};
  }

  WhoisReplyFields fields;
  fields.name = nick;
  fields.level_name = level_display_name(runtime, profile.level);
  fields.level_suffix = read->point_suffix;
  fields.channels = *channels;
  std::uint64_t earliest = 0;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
  WhoisLoginLists logins;
  for (const UserProfile& terminal : terminals) {
    if (terminal.login_time != 0 && (earliest == 0 || terminal.login_time < earliest)) {
      earliest = terminal.login_time;
    }
    const TransferCounters& counters = terminal.transfer_counters;
    downloads = saturating_add(downloads, counters.current_downloads);
    uploads = saturating_add(uploads, counters.current_uploads);
    // The all-time totals are the user's, which every terminal holds (the registry
    // copies a change to them all): counted once, not once per terminal.
    total_downloads = std::max(total_downloads, counters.total_downloads);
    total_uploads = std::max(total_uploads, counters.total_uploads);
    // A terminal whose traffic is encrypted (TLS or the encrypted stream) says so.
    const std::string client =
        terminal.encrypted_transport
            ? render_protocol_text(ProtocolTextKey::ENCRYPTED_CLIENT_INFO, runtime.language,
                                   {{"client_info", terminal.client}})
            : terminal.client;
    logins.add(ipv4_octets_text(terminal.ipv4_address), terminal.connecting_port,
               terminal.data_port, client);
  }
  // The same nick logged in on linked servers: their addresses, data ports and clients
  // follow the local ones.
  std::vector<NetworkUserView> remote_terminals;
  if (runtime.user_directory) {
    remote_terminals = runtime.user_directory->remote_user_entries(key);
    for (const NetworkUserView& remote : remote_terminals) {
      logins.add(protocol_number_address_text(remote.ipv4_address), std::nullopt,
                 remote.data_port, remote.client);
      if (remote.login_time != 0 && (earliest == 0 || remote.login_time < earliest)) {
        earliest = remote.login_time;
      }
    }
  }
  const std::uint64_t now = static_cast<std::uint64_t>(unix_time_now_secs());
  fields.online_seconds = earliest != 0 && now > earliest ? now - earliest : 0;

  const std::optional<std::uint64_t> shared_bytes = read->shared_bytes;
  if (read->shared_bytes_failed) {
    DiagnosticLine("KESTRUM_WHOIS_DEGRADED shared-size-totals").emit();
  }
  ShareTotalsLookup share_totals;
  if (shared_bytes) {
    share_totals = [shared_bytes](std::string_view) { return shared_bytes; };
  }
  const WhoisSubject subject{profile.name, profile.cloaked};
  const WhoisAsker asker{requester.identity.name, static_cast<std::uint8_t>(classify_client_software(requester.identity.client)),
                         requester.identity.level};
  fields.status = whois_status_text(runtime.language, *runtime.registry, share_totals, subject,
                                    asker, logins.count);
  fields.counters = {profile.shared_files, downloads, uploads};
  if (shared_bytes) {
    // The catalogue's figures of a terminal are already its user's, summed over all the
    // user's terminals: adding them up again would count every file once per terminal.
    std::uint64_t files = profile.shared_files;
    for (const UserProfile& terminal : terminals) {
      files = std::max(files, terminal.shared_files);
    }
    fields.counters[0] = files;
  } else if (!runtime.shares) {
    std::uint64_t files = 0;
    for (const UserProfile& terminal : terminals) {
      files = saturating_add(files, terminal.shared_files);
    }
    fields.counters[0] = std::max(files, profile.shared_files);
  }
  fields.link_speed = profile.link_speed;
  fields.client = logins.clients.joined();

  const bool self = nick_key(requester.identity.name) == key;
  if (is_moderator_or_above(requester.identity.level) || self) {
    fields.extended = true;
    fields.extra_counters = {total_downloads, total_uploads};
    fields.extra_texts = {logins.addresses.joined(), logins.connecting_ports.joined(),
                          logins.data_ports.joined(),
                          requester.identity.level == UserLevel::User ? server_alias(runtime)
                                                                      : runtime.server_name};
    fields.server_name = server_alias(runtime);
  }
  std::optional<protocol::SharedBytes> reply = encode_whois_reply(runtime, fields, call.utf8);
  if (!reply) {
    co_return WhoisFrames{};
  }
  WhoisFrames frames{std::move(*reply)};
  if (!self) {
    send_whois_notices(runtime, terminals, requester);
    // Its terminals on linked servers are told too, one after the other.
    for (const NetworkUserView& remote : remote_terminals) {
      const std::optional<LinkRoute> route = runtime.user_directory->route_for_link(remote.link_slot);
      if (route && route->link_id == remote.link_id) {
        co_await send_remote_whois_notice(runtime, remote, *route, requester);
      }
    }
  } else if (!call.route) {
    if (std::optional<protocol::SharedBytes> stats = co_await server_stats_frame(runtime)) {
      frames.push_back(std::move(*stats));
    }
  }
  co_return frames;
}

// Whether the requester sees the extended fields of a target it is not.
bool privileged_view(const SessionSnapshot& requester) {
  return is_moderator_or_above(requester.identity.level);
}

WhoisAsker whois_asker_of(const SessionSnapshot& requester) {
  return WhoisAsker{requester.identity.name, static_cast<std::uint8_t>(classify_client_software(requester.identity.client)),
                    requester.identity.level};
}

std::uint64_t seconds_since(std::uint64_t login_time) {
  const std::uint64_t now = static_cast<std::uint64_t>(unix_time_now_secs());
  return login_time != 0 && now > login_time ? now - login_time : 0;
}

// A user a guild peer relays: one 604 naming the peer server.
WhoisFrames guild_whois(const SessionRuntime& runtime, const UserCommandCall& call,
                        const SessionSnapshot& requester, std::string nick,
                        const RelayedUserRecord& user) {
  WhoisReplyFields fields;
  fields.name = std::move(nick);
  fields.level_name = level_display_name(runtime, user.level);
  fields.online_seconds = seconds_since(user.login_time);
  fields.status = format_guild_whois_status(runtime.language, user.server);
  fields.counters = {user.shared_files, 0, 0};
  fields.link_speed = user.link_speed;
  fields.client = user.client;
  if (privileged_view(requester)) {
    fields.extended = true;
    fields.extra_texts = {"0.0.0.0", "0", "0", user.server};
    fields.server_name = user.server;
  }
  std::optional<protocol::SharedBytes> reply = encode_whois_reply(runtime, fields, call.utf8);
  return reply ? WhoisFrames{std::move(*reply)} : WhoisFrames{};
}

std::string location_address_text(const std::optional<IpAddress>& address) {
  const std::optional<Ipv4Octets> v4 = address ? ipv4_form(*address) : std::nullopt;
  return ipv4_octets_text(v4);
}


// A user behind a server link: one 604 from its directory entries; none when the entry
// is not there (cloaked from this requester, or its link has no route), so the caller
// answers as for an offline user.
boost::asio::awaitable<std::optional<WhoisFrames>>
linked_whois(const SessionRuntime& runtime, const UserCommandCall& call,
             const SessionSnapshot& requester, const std::string& nick) {
  if (!runtime.user_directory) {
    co_return std::nullopt;
  }
  const std::optional<NetworkUserView> entry = runtime.user_directory->lookup_network_user(nick);
  if (!entry || (entry->cloaked && !privileged_view(requester))) {
    co_return std::nullopt;
  }
  const std::optional<LinkRoute> route = runtime.user_directory->route_for_link(entry->link_slot);
  if (!route || route->link_id != entry->link_id) {
    DiagnosticLine("KESTRUM_WHOIS_DEGRADED remote-server-name").emit();
    co_return std::nullopt;
  }
  WhoisReplyFields fields;
  fields.name = nick;
  fields.level_name = level_display_name(runtime, entry->level);
  fields.online_seconds = seconds_since(entry->login_time);
  if (runtime.channel_registry) {
    fields.channels = runtime.channel_registry->channels_of_linked_user(entry->name, std::nullopt);
  }
  // Every server the nick is logged in on, the main entry's first.
  const std::vector<RemoteLocation> locations = runtime.user_directory->remote_locations(nick);
  WhoisLoginLists logins;
  for (const RemoteLocation& location : locations) {
    logins.add(location_address_text(location.address), std::nullopt, location.port,
               location.client);
  }
  if (locations.empty()) {
    logins.add(protocol_number_address_text(entry->ipv4_address), std::nullopt,
               entry->data_port, entry->client);
  }
  fields.status = format_remote_whois_status(runtime.language, entry->cloaked,
                                             entry->shared_bytes, whois_asker_of(requester),
                                             logins.count);
  fields.counters = {entry->shared_files, entry->transfers.current_downloads,
                     entry->transfers.current_uploads};
  fields.link_speed = entry->link_speed;
  fields.client = logins.clients.joined();
  if (privileged_view(requester)) {
    const std::string& alias = route->shown_name();
    fields.extended = true;
    fields.extra_counters = {entry->transfers.total_downloads, entry->transfers.total_uploads};
    fields.extra_texts = {logins.addresses.joined(), "0", logins.data_ports.joined(),
                          requester.identity.level == UserLevel::User ? route->shown_name()
                                                                      : route->first_text};
    fields.server_name = alias;
  }
  std::optional<protocol::SharedBytes> reply = encode_whois_reply(runtime, fields, call.utf8);
  if (!reply) {
    co_return WhoisFrames{};
  }
  co_await send_remote_whois_notice(runtime, *entry, *route, requester);
  co_return WhoisFrames{std::move(*reply)};
}

boost::asio::awaitable<WhoisFrames> offline_whois(const SessionRuntime& runtime,
                                                  const UserCommandCall& call, bool quiet,
                                                  std::string nick) {
  const std::string offline =
      render_protocol_text(ProtocolTextKey::WHOIS_OFFLINE, runtime.language, {});
  if (!runtime.login_authority) {
    co_return whois_text_frames(
        runtime, call, quiet,
        {render_protocol_text(ProtocolTextKey::WHOIS_UNKNOWN, runtime.language,
                              {{"username", nick}}),
         offline});
  }
  const auto account = co_await runtime.login_authority->lookup_who_was(nick);
  if (!account) {
    DiagnosticLine("KESTRUM_WHOIS_DEGRADED account-lookup").emit();
    co_return WhoisFrames{};
  }
  if (!*account) {
    co_return whois_text_frames(
        runtime, call, quiet,
        {render_protocol_text(ProtocolTextKey::WHOIS_UNKNOWN, runtime.language,
                              {{"username", nick}}),
         offline});
  }
  const AccountSummary& summary = **account;
  const auto name = protocol::encode_session_text_strict(call.utf8, nick);
  const auto level =
      protocol::encode_session_text_strict(call.utf8, level_display_name(runtime, summary.level));
  if (!name || !level) {
    co_return WhoisFrames{};
  }
  auto frame = protocol::encode_frame(
      protocol::encode_whowas_reply(*name, *level, summary.last_seen), runtime.max_payload);
  if (!frame) {
    co_return WhoisFrames{};
  }
  WhoisFrames frames{std::move(*frame)};
  for (protocol::SharedBytes& more : whois_text_frames(runtime, call, quiet, {offline})) {
    frames.push_back(std::move(more));
  }
  co_return frames;
}

} // namespace


boost::asio::awaitable<WhoisFrames> whois_user(const SessionRuntime& runtime,
                                               UserCommandCall call) {
  if (!runtime.registry) {
    co_return WhoisFrames{};
  }
  const std::optional<SessionSnapshot> requester =
      runtime.registry->snapshot_by_session(call.requester);
  if (!requester) {
    co_return WhoisFrames{};
  }
  const bool quiet = requester->identity.error_notice_off;
  std::optional<std::string> nick =
      protocol::decode_session_text(call.utf8, call.request.payload.view());
  if (!nick || nick->empty()) {
    co_return whois_text_frames(
        runtime, call, quiet,
        {render_protocol_text(ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, runtime.language, {})});
  }
  const std::string key = nick_key(*nick);
  if (key == nick_key(runtime.console_username.read())) {
    std::optional<protocol::SharedBytes> reply =
        encode_whois_reply(runtime, console_fields(runtime, *nick, *requester), call.utf8);
    if (!reply) {
      co_return WhoisFrames{};
    }
    co_return WhoisFrames{std::move(*reply)};
  }
  std::optional<UserProfile> profile = runtime.registry->user_profile_by_username_without_shares(key);
  if (profile && profile->cloaked && !is_moderator_or_above(requester->identity.level)) {
    profile.reset();
  }
  if (profile) {
    co_return co_await local_whois(runtime, call, *requester, std::move(*nick), std::move(*profile));
  }
  const bool in_directory =
      runtime.user_directory && runtime.user_directory->lookup_network_user(key).has_value();
  if (!in_directory && runtime.guild_lookups) {
    if (const std::optional<RelayedUserRecord> relayed =
            runtime.guild_lookups->resolve_user_server_name(*nick)) {
      co_return guild_whois(runtime, call, *requester, std::move(*nick), *relayed);
    }
  }
  if (in_directory) {
    if (std::optional<WhoisFrames> linked = co_await linked_whois(runtime, call, *requester, *nick)) {
      co_return std::move(*linked);
    }
  }
  co_return co_await offline_whois(runtime, call, quiet, std::move(*nick));
}

} // namespace kestrum
