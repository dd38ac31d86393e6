#include "server_queries/global_user_list_event.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/wildcard_pattern.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/global_user_list.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kNoAddress = "0.0.0.0";

// What the filter and the line read of one user.
struct ListedUser {
  UserLevel level = UserLevel::User;
  bool cloaked = false;
  std::uint64_t shared_count = 0;
  std::string name;
  std::string address;
  std::string client;
  std::string server;
  std::string_view server_folded; // `server` lower-cased (the filter's form)
};

struct UserListFilter {
  protocol::GlobalUserListRequest request;
  std::optional<std::string> client_pattern; // none: no client filter

  [[nodiscard]] bool level_asked(UserLevel level) const noexcept {
    const bool asked[] = {request.leech,     request.user,  request.moderator,
                          request.admin,     request.elite, request.console};
    const bool any = request.leech || request.user || request.moderator || request.admin ||
                     request.elite || request.console;
    return !any || asked[user_level_number(level)];
  }
  [[nodiscard]] static bool matches(std::string_view text, std::string_view pattern) {
    return pattern == "*" || matches_wildcard_pattern(text, pattern);
  }
  [[nodiscard]] bool passes(const ListedUser& user) const {
    if (user.cloaked ? !request.cloak : !level_asked(user.level)) {
      return false;
    }
    if (request.not_sharing && user.shared_count != 0) {
      return false;
    }
    if (!matches(user.address, request.ip_filter)) {
      return false;
    }
    if (!matches(user.server_folded, request.pattern)) {
      return false;
    }
    return !client_pattern || matches(encoding::unicode_lowercase(user.client), *client_pattern);
  }
};

// The IPv4 address as one number whose lowest byte is the first octet.
std::string listed_address(const std::optional<Ipv4Octets>& octets) {
  if (!octets) {
    return "0";
  }
  const std::uint64_t number = static_cast<std::uint64_t>((*octets)[0]) |
                               (static_cast<std::uint64_t>((*octets)[1]) << 8) |
                               (static_cast<std::uint64_t>((*octets)[2]) << 16) |
                               (static_cast<std::uint64_t>((*octets)[3]) << 24);
  return std::to_string(number);
}

// Writes listed users as lines; false once a line cannot be written in the code page.
class UserListWriter {
public:
  UserListWriter(const SessionRuntime& runtime, const QueryRequester& requester,
                 const UserListFilter& filter)
      : runtime_(runtime), requester_(requester), filter_(filter) {}

  // Writes the user's line when it passes; a line the code page cannot hold is left out.
  void offer(const ListedUser& user) {
    if (!filter_.passes(user)) {
      return;
    }
    const auto name = protocol::encode_session_text_strict(requester_.utf8, user.name);
    const auto client = protocol::encode_session_text_strict(requester_.utf8, user.client);
    const auto server = protocol::encode_session_text_strict(requester_.utf8, user.server);
    if (!name || !client || !server) {
      left_out_ = true;
      return;
    }
    const protocol::GlobalUserListRequest& asked = filter_.request;
    const std::string line = protocol::build_global_user_list_line(
        *name, user.address,
        asked.show_shared ? std::optional(user.shared_count) : std::nullopt,
        asked.show_client ? std::optional<std::string_view>(*client) : std::nullopt,
        asked.show_server ? std::optional<std::string_view>(*server) : std::nullopt);
    if (requester_.route) {
      if (auto frame = encode_sender_notice(runtime_.max_payload, *requester_.route, line,
                                            requester_.utf8)) {
        frames_.push_back(std::move(*frame));
      }
    } else if (auto frame = protocol::encode_frame(
                   protocol::wire(protocol::MessageType::GlobalUserListEntry), line,
                   runtime_.max_payload)) {
      frames_.push_back(std::move(*frame));
    }
  }

  [[nodiscard]] SessionReplyBlocks finish() {
    if (left_out_) {
      DiagnosticLine("KESTRUM_GLOBAL_USER_LIST_DEGRADED encoding").emit();
    }
    if (requester_.route) {
      add_line(runtime_, frames_, requester_, ".", false);
    } else {
      frames_.push_back(protocol::encode_global_user_list_end());
    }
    return std::move(frames_);
  }

private:
  const SessionRuntime& runtime_;
  const QueryRequester& requester_;
  const UserListFilter& filter_;
  SessionReplyBlocks frames_;
  bool left_out_ = false;
};

std::optional<UserListFilter> read_filter(const SessionEvent& event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr) {
    return std::nullopt;
  }
  auto decoded = protocol::decode_global_user_list(*frame, event.utf8);
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  UserListFilter filter{decoded.value(), std::nullopt};
  if (filter.request.client_filter && !filter.request.client_filter->empty()) {
    filter.client_pattern = protocol::decode_session_text(event.utf8, *filter.request.client_filter);
    if (!filter.client_pattern) {
      return std::nullopt;
    }
  }
  auto server = protocol::decode_session_text(event.utf8, filter.request.pattern);
  auto address = protocol::decode_session_text(event.utf8, filter.request.ip_filter);
  if (!server || !address) {
    return std::nullopt;
  }
  filter.request.pattern = std::move(*server);
  filter.request.ip_filter = std::move(*address);
  return filter;
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_global_user_list_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                           SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  const std::optional<UserListFilter> filter = read_filter(event);
  if (!filter) {
    co_return drop_reply(event);
  }
  UserListWriter writer(runtime, *requester, *filter);

  const std::string own_server = encoding::unicode_lowercase(runtime.server_name);
  ListedUser console{UserLevel::Console, false,        0, runtime.console_username.read(),
                     std::string(kNoAddress), "Console", runtime.server_name, own_server};
  writer.offer(console);
  std::vector<PublishedSessionRecord> records;
  if (runtime.registry) {
    records = runtime.registry->published_records_with_figures();
  }
  std::vector<std::pair<std::string, NetworkUserView>> linked_users;
  if (runtime.user_directory) {
    linked_users = runtime.user_directory->users_snapshot();
  }
  // The names that hide a linked user, needed only when there are linked users.
  std::unordered_set<std::string> local_names;
  if (!linked_users.empty()) {
    for (const PublishedSessionRecord& record : records) {
      local_names.insert(encoding::unicode_lowercase(record.name));
    }
  }
  const std::string console_key = encoding::unicode_lowercase(console.name);
  for (PublishedSessionRecord& record : records) {
    const auto level = user_level_from_number(static_cast<std::int64_t>(record.level));
    // The console user's own session is the row offered above.
    if (level == UserLevel::Console && encoding::unicode_lowercase(record.name) == console_key) {
      continue;
    }
    ListedUser user{level.value_or(UserLevel::User), record.cloaked, record.shared_files,
                    std::move(record.name), listed_address(record.ipv4_address),
                    std::move(record.client), runtime.server_name, own_server};
    writer.offer(user);
  }
  if (!linked_users.empty()) {
    const std::vector<LinkRoute> routes = runtime.user_directory->link_routes_sorted();
    for (auto& [key, view] : linked_users) {
      if (local_names.contains(encoding::unicode_lowercase(view.name))) {
        continue;
      }
      const LinkRoute* route = nullptr;
      for (const LinkRoute& candidate : routes) {
        if (candidate.link_slot == view.link_slot) {
          route = &candidate;
          break;
        }
      }
      if (route == nullptr || route->first_text.empty()) {
        co_return drop_reply(event);
      }
      const std::string route_server = encoding::unicode_lowercase(route->first_text);
      ListedUser user{view.level,           view.cloaked,          view.shared_files,
                      std::move(view.name), std::to_string(view.ipv4_address),
                      std::move(view.client), route->first_text, route_server};
      writer.offer(user);
    }
  }
  if (runtime.guild_lookups) {
    for (GuildListedUser& relayed : runtime.guild_lookups->collect_guild_listed_users()) {
      if (relayed.name.empty()) {
        continue;
      }
      const std::string peer_server = encoding::unicode_lowercase(relayed.server);
      ListedUser user{relayed.level,           false, relayed.shared_files,
                      std::move(relayed.name), std::string(kNoAddress),
                      std::move(relayed.client), std::move(relayed.server), peer_server};
      writer.offer(user);
    }
  }
  co_return complete_with_frames(event, writer.finish());
}

} // namespace kestrum
