/*
 * Handles a user's request about other sessions on their own IPv4 address: without a target it
 * lists them, with one it kills the named session once the password fits. The target is sought
 * here first and then among the users of linked servers, and that choice decides how the password
 * is checked and which eviction runs. Because the password check can suspend, both requester and
 * target are looked up again before anything is killed. Refusals come back as reply frames, while
 * a kill, or a request that cannot be carried out, returns no frames.
 */
#include "login/holders/ghost_command.hpp"

#include <algorithm>
#include <expected>
#include <string_view>

#include "accounts/login_auth.hpp"
#include "commands/service_user_messages.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "login/holders/ghost_eviction.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;
using GhostFrames = std::vector<SharedBytes>;

void append_frames(GhostFrames& frames, GhostFrames more) {
  for (SharedBytes& frame : more) {
    frames.push_back(std::move(frame));
  }
}

GhostFrames ghost_reply(const SessionRuntime& runtime, const GhostRequest& request,
                        std::string_view text) {
  return build_notice_frames(runtime.max_payload, false, request.reply_target, text,
                             request.request_utf8);
}

GhostFrames permission_denied(const SessionRuntime& runtime, const GhostRequest& request) {
  return ghost_reply(runtime, request,
                     render_permission_denied_payload(runtime.language, request.request_utf8));
}

// A server name of the route with this link id: its second text, else its first.
std::optional<std::string> route_name(const std::vector<LinkRoute>& routes, std::int64_t link_id) {
  for (const LinkRoute& route : routes) {
    if (route.link_id == link_id) {
      return route.shown_name();
    }
  }
  return std::nullopt;
}

// Collects rows from this server's aliases and then from the directory of linked users, and closes
// with a total or an end frame. It uses `runtime.registry` unchecked, relying on run_ghost_command
// having tested it. A requester without an IPv4 address gets no rows but still gets the closing
// frame.
GhostFrames list_ghosts(const SessionRuntime& runtime, const GhostRequest& request) {
  GhostFrames frames;
  std::size_t rows = 0;
  const auto add_row = [&](std::string_view user, std::string_view server) {
    GhostFrames row = ghost_list_row_frames(runtime.language, runtime.max_payload, user, server,
                                            request.reply_target, request.request_utf8);
    // Counts frames rather than users, so a row that produced no frame does not raise the total.
    rows += row.size();
    append_frames(frames, std::move(row));
  };
  if (request.requester_ipv4) {
    // Both nicks are lowercased before comparing, so the requester's own entry is left out even if
    // its case differs: "Anna" and "anna" are the same.
    const std::string own = encoding::ascii_lowercase(request.requester_nick);
    for (const UserAliasRecord& alias : runtime.registry->server_aliases()) {
      if (alias.ipv4_address == request.requester_ipv4 &&
          encoding::ascii_lowercase(alias.nick) != own) {
        add_row(alias.nick, runtime.server_name);
      }
    }
    if (runtime.user_directory) {
      // Directory users carry their address as a number, so the requester's is converted once
      // before the loop.
      const std::uint32_t wanted = protocol_ipv4_number(*request.requester_ipv4);
      const std::vector<LinkRoute> routes = runtime.user_directory->link_routes_sorted();
      for (const auto& [key, user] : runtime.user_directory->users_snapshot()) {
        if (user.ipv4_address != wanted) {
          continue;
        }
        const std::optional<std::string> server = route_name(routes, user.link_id);
        // A user whose link has no route cannot be shown with a server name; only that row is
        // skipped and the listing goes on.
        if (!server) {
          DiagnosticLine("KESTRUM_GHOST_DEGRADED clone-server-alias-missing").emit();
          continue;
        }
        add_row(user.name, *server);
      }
    }
  }
  if (request.reply_target) {
    const std::string total = std::to_string(rows);
    const std::string text = protocol::encode_session_text(
        request.request_utf8, render_protocol_text(ProtocolTextKey::ITEMS_LISTED, runtime.language,
                                                   {{"total", total}}));
    append_frames(frames, ghost_reply(runtime, request, text));
  } else {
    frames.push_back(protocol::encode_empty_ghost());
  }
  return frames;
}

// Equal-length inputs are compared to the last byte, so the time taken does not show where the
// first difference lies. Differences gather by OR: 'b' (0x62) against 'c' (0x63) gives 1, and
// later equal bytes cannot clear it.
bool legacy_passwords_equal(std::string_view left, std::string_view right) noexcept {
  if (left.size() != right.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t at = 0; at < left.size(); ++at) {
    difference |= static_cast<unsigned char>(left[at] ^ right[at]);
  }
  return difference == 0;
}

void wipe(std::string& secret) noexcept {
  std::fill(secret.begin(), secret.end(), '\0');
}

// The registered target's password check, as a job of the password-work limit: the
// account of the nick key must still be the session's account, and the password must
// open it.
std::expected<bool, AccountStoreError> registered_password_opens(const Database& db,
                                                                 const std::string& nick_key,
                                                                 const AccountId& account,
                                                                 std::string password) {
  const auto user = load_registered_user(db, nick_key);
  if (!user) {
    wipe(password);
    return std::unexpected(user.error());
  }
  // The nick may by now belong to another account than the one the session logged in with; that
  // account's password must not open this session. This answers false, a refusal, whereas an error
  // means the check could not be made.
  if (!*user || (*user)->id != account) {
    wipe(password);
    return false;
  }
  const auto check = verify_registered_password(db, account, password);
  wipe(password);
  if (!check) {
    return std::unexpected(check.error());
  }
  return check->is_accepted();
}

} // namespace

boost::asio::awaitable<GhostFrames> run_ghost_command(const SessionRuntime& runtime,
                                                      HandlerSlotScope* slot,
                                                      GhostRequest request) {
  // Returning here also guarantees the registry for everything below, list_ghosts included.
  if (request.request_utf8 != request.session_utf8 || !runtime.registry) {
    co_return GhostFrames{};
  }
  if (!request.target) {
    co_return list_ghosts(runtime, request);
  }
  const std::optional<std::string> nick =
      protocol::decode_session_text(request.request_utf8, request.target->nick);
  if (!nick) {
    co_return GhostFrames{};
  }
  // Both keys come from the same function, so the self-check below compares like with like.
  const std::string target_key = login_nick_key(*nick);
  const std::string requester_key = login_nick_key(request.requester_nick);

  std::optional<SessionSnapshot> local = runtime.registry->snapshot_by_username(target_key);
  std::optional<NetworkUserView> linked;
  // The directory is asked only when no local session has the name. Past the next check exactly
  // one of `local` and `linked` is set, which is why `linked->` is read without a test wherever
  // `local` is empty.
  if (!local && runtime.user_directory) {
    linked = runtime.user_directory->lookup_network_user_location(*nick);
  }
  if (!local && !linked) {
    co_return ghost_reply(runtime, request,
                          render_user_not_online(runtime.language, *nick, request.request_utf8));
  }

  const UserLevel target_level = local ? local->identity.level : linked->level;
  bool same_address = false;
  // Without a requester address `same_address` stays false and the request is refused. For a
  // linked user, 0 means no known address and matches nobody.
  if (request.requester_ipv4) {
    same_address = local ? local->identity.ipv4_address == request.requester_ipv4
                         : linked->ipv4_address != 0 &&
                               linked->ipv4_address == protocol_ipv4_number(*request.requester_ipv4);
  }
  // Decided before any password work, with the same reply as a wrong password, so the requester
  // cannot tell which condition failed.
  if (target_key == requester_key || target_level == UserLevel::Console || !same_address) {
    co_return permission_denied(runtime, request);
  }

  std::string legacy = encode_legacy_password(request.target->password);
  bool accepted = false;
  // A local session with an account is checked against the account store, a local one without an
  // account against the registry's login password, and a linked user against the password held in
  // the directory. Only the last two use the legacy form.
  if (local && local->identity.account) {
    if (!runtime.login_authority) {
      wipe(legacy);
      co_return GhostFrames{};
    }
    // The job holds its own copies of the key, account and password. `mutable` matters: captures
    // would otherwise be const and the move would silently copy the password.
    auto job = [db = runtime.login_authority->database(), key = target_key,
                account = *local->identity.account,
                password = request.target->password]() mutable {
      return registered_password_opens(db, key, account, std::move(password));
    };
    const auto checked = co_await runtime.login_authority->run_password_work(slot, std::move(job));
    // A check that could not be completed ends without a reply; only a completed check that said
    // no leads to the denial below.
    if (!checked) {
      wipe(legacy);
      co_return GhostFrames{};
    }
    accepted = *checked;
  } else if (local) {
    accepted = runtime.registry->login_password_matches(local->handle, legacy);
  } else {
    // An empty stored password is ruled out first, since two empty strings compare equal and an
    // empty input would otherwise be accepted.
    accepted = !linked->legacy_password.empty() &&
               legacy_passwords_equal(legacy, linked->legacy_password);
  }
  wipe(legacy);
  wipe(request.target->password);
  if (!accepted) {
    co_return permission_denied(runtime, request);
  }

  // The password work lent the handler slot out: look both sides up again.
  if (!runtime.registry->snapshot_by_session(request.requester)) {
    co_return GhostFrames{};
  }
  if (local) {
    // Searched by handle, not by nick: if the checked session left and someone else took the name
    // meanwhile, the newcomer must not be killed on the strength of the old check.
    const std::optional<SessionSnapshot> still = runtime.registry->snapshot_by_session(local->handle);
    if (!still) {
      co_return GhostFrames{};
    }
    std::string actor = request.requester_nick;
    GhostTerminal target = ghost_terminal_of(*still);
    NoticeFields fields(notice_kind_id(NoticeKind::Kill), 0, request.requester_nick, still->identity.name);
    // The final `false` limits the kill to this one terminal, without collecting its siblings.
    co_await evict_ghost(runtime, std::move(actor), std::move(target), std::move(fields),
                         DepartureMark{}, false);
    co_return GhostFrames{};
  }
  const std::optional<NetworkUserView> again =
      runtime.user_directory ? runtime.user_directory->lookup_network_user_location(*nick)
                             : std::nullopt;
  // The name alone is not enough: a user who left and came back through another link, or on
  // another terminal, is not the one whose password was checked, so nothing is sent.
  if (!again || again->link_id != linked->link_id || again->terminal != linked->terminal) {
    co_return GhostFrames{};
  }
  std::string actor = request.requester_nick;
  // Built from the fresh record, so the kill uses the current name and link slot.
  RemoteGhost target{again->name, again->link_id, again->link_slot};
  NoticeFields fields(notice_kind_id(NoticeKind::Kill), 0, request.requester_nick, again->name);
  co_await evict_remote_ghost(runtime, std::move(actor), std::move(target), std::move(fields));
  co_return GhostFrames{};
}

} // namespace kestrum
