/*
 * Finishes a login that has already been admitted: it records and counts the login, runs the
 * hooks, tells operators and friends' watchers, and sends the user's own notices. complete_login
 * drives the sequence, while notify_login_state and apply_login_points only return the user's
 * frames, so that one delivery can carry them together. What is known of the user comes from
 * registry snapshots looked up by session handle and read anew where a wait may have passed. A
 * missing registry, store, authority or session shortens a step and leaves the login standing.
 */
#include "login/flow/login_completion.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "commands/service_user_messages.hpp"
#include "links/registry/link_status_notices.hpp"
#include "links/session_hooks.hpp"
#include "login/refusals/address_conversion.hpp"
#include "login/after_login/multi_login_terminals.hpp"
#include "observability/counters.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace {

using K = ProtocolTextKey;

void degraded(std::string_view line) { DiagnosticLine(line).emit(); }

// Encodes the text for the session and wraps it as an error-message frame. None means that the
// strict encoding could not express the text or that the frame could not be built within
// max_payload; with `strict` off only the second can happen.
std::optional<protocol::SharedBytes> own_notice(std::string_view text, bool utf8, bool strict,
                                                std::size_t max_payload) {
  std::string payload;
  if (strict) {
    auto encoded = protocol::encode_session_text_strict(utf8, text);
    if (!encoded) {
      return std::nullopt;
    }
    payload = std::move(*encoded);
  } else {
    payload = protocol::encode_session_text(utf8, text);
  }
  auto frame = protocol::encode_error_message(payload, max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

// Counts a completed login in the activity counters and raises the users peak. A
// further terminal of a user already online is not a new login; when the registry
// cannot tell (`terminal` is none), the login counts.
void count_login(const SessionRuntime& runtime, const std::optional<SessionSnapshot>& terminal) {
  ActivityHistory* activity = runtime.activity.get();
  if (activity == nullptr) {
    return;
  }
  if (!terminal || terminal->primary) {
    activity->logins.add(1);
  }
  // Runs for further terminals too: it hands over the present number of distinct users instead of
  // adding one, so repeating it for the same user does no harm to the peak.
  if (runtime.registry) {
    activity->raise_local_users_peak(runtime.registry->distinct_user_count());
  }
}

// Whether notify_login_state has anything to send for this terminal: a user of level 1
// who is not cloaked gets no notice of its own and causes none. Most logins are such, and
// asking first spares them the step, its level texts and its notifier.
bool has_login_state_notices(const SessionIdentity& user) {
  return user.level != UserLevel::User || user.cloaked;
}

} // namespace

boost::asio::awaitable<std::vector<protocol::SharedBytes>>
notify_login_state(const SessionRuntime& runtime, SessionHandle session) {
  // Filled first but only returned at the end, so the waits on the operator relays below also hold
  // back the user's own frames.
  std::vector<protocol::SharedBytes> own;
  if (!runtime.registry) {
    co_return own;
  }
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(session);
  if (!snapshot) {
    co_return own;
  }
  // Refers into the local snapshot, which lives as long as this coroutine. All notices of one run
  // therefore describe the same level, name and cloak, even if the session changes or ends during
  // a wait.
  const SessionIdentity& user = snapshot->identity;
  const bool utf8 = user.text_encoding != 0;
  const std::string level_number = fmt::format_int(user_level_number(user.level)).str();
  const std::string level_name = level_display_name(runtime, user.level);

  if (is_moderator_or_above(user.level)) {
    const std::string text = render_protocol_text(K::SERVER_LEVEL_SET, runtime.language,
                                                  {{"server_name", runtime.server_name},
                                                   {"level_name", level_name},
                                                   {"level", level_number}});
    if (auto frame = own_notice(text, utf8, false, runtime.max_payload)) {
      own.push_back(std::move(*frame));
    } else {
      degraded("KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-level-encoding");
    }
  }
  if (user.cloaked) {
    const ProtocolTextRef text = lookup_protocol_text(K::CLOAK_SELF, runtime.language);
    // Strict, unlike the level notice above: a text the session's encoding cannot express is left
    // out instead of being sent altered.
    if (auto frame = own_notice(text.text(), utf8, true, runtime.max_payload)) {
      own.push_back(std::move(*frame));
    } else {
      degraded("KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-cloak-encoding");
    }
  }
  const PrivilegedNotifier notifier = privileged_notifier(runtime);
  // Entered by every level but User. The text and fields are the same for both groups below; only
  // the user mode and the recipients differ.
  if (user.level != UserLevel::User) {
    const std::string text = render_protocol_text(K::LEVEL1, runtime.language,
                                                  {{"server", runtime.server_name},
                                                   {"target", user.name},
                                                   {"level", level_number},
                                                   {"level_name", level_name}});
    NoticeFields fields(notice_kind_id(NoticeKind::LevelChange), 0, runtime.server_name, user.name);
    // With the level name "Leech" and the number 0 the field reads "Leech (0)".
    fields.fields.emplace_back(notice_field_id(NoticeField::Level), level_name + " (" + level_number + ")");
    if (is_moderator_or_above(user.level)) {
      (void)send_privileged_notice(
          notifier, protocol::kUserModeLevel,
          notice_recipients_from(runtime.registry->level_notice_recipients(), session), text,
          "KESTRUM_LOGIN_STATE_NOTICE_DEGRADED level", std::move(fields));
      co_await relay_remote_wallop(runtime, text,
                                   relayed_notice_category(protocol::kUserModeLevel));
    } else {
      (void)send_privileged_notice(
          notifier, protocol::kUserModeLeech,
          notice_recipients_from(
              runtime.registry->operator_notice_recipients(protocol::kUserModeLeech), session),
          text, "KESTRUM_LOGIN_STATE_NOTICE_DEGRADED leech", std::move(fields));
      co_await relay_remote_wallop(runtime, text,
                                   relayed_notice_category(protocol::kUserModeLeech));
    }
  }
  // Tested apart from the level: a cloaked user of level 1 comes here without any level notice,
  // and a cloaked moderator causes both, the level first.
  if (user.cloaked) {
    const std::string text =
        render_protocol_text(K::CLOAKED, runtime.language, {{"username", user.name}});
    (void)send_privileged_notice(
        notifier, protocol::kUserModeCloak,
        notice_recipients_from(runtime.registry->cloak_notice_recipients(), session), text,
        "KESTRUM_LOGIN_STATE_NOTICE_DEGRADED cloak",
        NoticeFields(notice_kind_id(NoticeKind::Cloak), 1, user.name, user.name));
    co_await relay_remote_wallop(runtime, text, relayed_notice_category(protocol::kUserModeCloak));
  }
  co_return own;
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>>
apply_login_points(const SessionRuntime& runtime, SessionHandle session, std::string account) {
  if (!runtime.point_store) {
    co_return std::nullopt;
  }
  const std::optional<PointSettings> settings = points_settings(runtime);
  if (!settings) {
    co_return std::nullopt;
  }

  // Stays none when there is no authority, when the blocking call fails or when the store refuses,
  // so these cases share the one login-floor line below.
  std::optional<std::int64_t> balance;
  if (runtime.login_authority) {
    // The job takes a share of the store, the account name and a copy of the grant, so it does not
    // reach back into this frame.
    auto job = [store = runtime.point_store, account = std::move(account),
                floor = settings->initial_grant]() -> std::expected<std::int64_t, AccountStoreError> {
      auto applied = store->apply_login_floor(account, floor);
      if (!applied) {
        // The store's own error is dropped for a blank one, because the code after the wait only
        // asks whether a balance came back.
        return std::unexpected(AccountStoreError{});
      }
      return *applied;
    };
    auto applied = co_await runtime.login_authority->run_blocking(std::move(job));
    if (applied) {
      balance = *applied;
    }
  }
  if (!balance) {
    DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", "login-floor").emit();
    co_return std::nullopt;
  }
  if (!settings->enabled || !runtime.registry) {
    co_return std::nullopt;
  }
  // Read after the store call, since the session may have ended in the meantime. The floor then
  // stays applied and only the balance line is left out.
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(session);
  if (!snapshot) {
    co_return std::nullopt;
  }
  const std::string amount = fmt::format_int(*balance).str();
  const std::string text =
      render_protocol_text(K::POINT_LOGIN_BALANCE, runtime.language, {{"balance", amount}});
  auto frame = own_notice(text, snapshot->identity.text_encoding != 0, true, runtime.max_payload);
  if (!frame) {
    DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", "login-balance-encoding").emit();
  }
  co_return frame;
}

std::optional<std::pair<std::string, NoticeFields>>
build_friend_login_notice(bool enabled, const SessionRuntime& runtime, std::string_view user_name,
                          std::string_view client_software, const IpAddress& address) {
  if (!enabled) {
    return std::nullopt;
  }
  const std::string ip = ip_address_text(address);
  std::string text = render_protocol_text(
      K::FRIEND_LOGIN, runtime.language,
      {{"username", user_name}, {"software", client_software}, {"ip", ip}});
  NoticeFields fields(notice_kind_id(NoticeKind::FriendLogin), 0, runtime.server_name, user_name);
  // The helpers take the fields over and hand them back, so each result has to be assigned again
  // before the next call.
  fields = push_notice_field_bytes(std::move(fields), notice_field_id(NoticeField::Client), client_software);
  fields = push_notice_field(std::move(fields), notice_field_id(NoticeField::Ip), ip);
  return std::pair{std::move(text), std::move(fields)};
}

boost::asio::awaitable<void> complete_login(const SessionRuntime& runtime, AcceptedLogin login,
                                            LoginCompletionHooks& hooks) {
  // `login` is owned by this coroutine, so the hooks and steps can refer to it across waits;
  // `runtime` and `hooks` are borrowed and must outlive the whole run.
  const SessionHandle session = login.session;

  // 1.
  refresh_share_settle_deadline(runtime, session);
  if (login.accepted_line) {
    // Written after the welcome, behind this turn's work, not as a write of its own.
    login.accepted_line->emit_later();
  }

  // 2.
  record_operation_event(runtime.operation_events,
                         LoginAccepted{login.user_name, login.client_software, login.address,
                                       std::nullopt});
  co_await hooks.start_data_port_probe(runtime, login);
  report_local2global(runtime.operation_events, login.user_name, login.address_mapping);

  // 3.
  co_await hooks.apply_login_claims(runtime, login);
  // The hook receives the login as const, so wiping falls to this coroutine. It is done here and
  // not at the end, because the steps that follow can wait for a long time with the login still in
  // memory.
  if (login.claim) {
    wipe_secret(login.claim->password);
  }

  // 4. The terminal is read once, for the count and for step 6; no step between them
  // waits. The snapshot is not kept: it holds the session's outbox and close signal.
  bool state_notices_due = false;
  {
    // No registry and a session already gone both give none: count_login then still counts the
    // login, but no state notices are due.
    const std::optional<SessionSnapshot> terminal =
        runtime.registry ? runtime.registry->snapshot_by_session(session) : std::nullopt;
    count_login(runtime, terminal);
    state_notices_due = terminal && has_login_state_notices(terminal->identity);
  }
  // 5.
  if (auto notice = build_friend_login_notice(login.friend_account, runtime, login.user_name,
                                              login.client_software, login.address)) {
    // Without a registry the sender is given a failed lookup and not an empty list, which would
    // read as nobody having subscribed. The blank handle stands where notify_login_state passes
    // its session, so this terminal is not singled out for exclusion.
    PrivilegedNoticeRecipients recipients =
        runtime.registry
            ? notice_recipients_from(runtime.registry->friend_notice_recipients(), SessionHandle{})
            : PrivilegedNoticeRecipients(std::unexpected(RecipientLookupFailed{}));
    (void)send_privileged_notice(privileged_notifier(runtime), protocol::kUserModeMfriend,
                                 std::move(recipients), notice->first,
                                 "KESTRUM_FRIEND_NOTICE_DEGRADED", std::move(notice->second));
  }

  // 6. and 7.
  std::vector<protocol::SharedBytes> own;
  if (state_notices_due) {
    own = co_await notify_login_state(runtime, session);
  }
  // An unregistered login has no account name and skips the points altogether. A balance frame is
  // appended after the level and cloak frames, which fixes the order in which the user reads them.
  if (login.account_name) {
    std::optional<protocol::SharedBytes> balance =
        co_await apply_login_points(runtime, session, *login.account_name);
    if (balance) {
      own.push_back(std::move(*balance));
    }
  }

  // 8.
  if (runtime.registry) {
    // Called with an empty list as well, as for a plain unregistered user who has neither state
    // notices nor a balance.
    deliver_own_frames(*runtime.registry, session, std::move(own));
  }

  // 9. The store is read on the blocking pool, never on the event's thread; not at all
  // when the answer is known to be nothing.
  if (unread_msgserv_may_wait(runtime)) {
    if (const std::shared_ptr<const LoginAuthority> authority = runtime.login_authority) {
      // Borrowing `runtime` by reference is possible only because the job is awaited before this
      // coroutine goes on; a job left running on its own could outlive the record. The `true`
      // merely fills the result type, and the outcome is dropped.
      auto job = [&runtime, session]() -> std::expected<bool, AccountStoreError> {
        deliver_unread_msgserv_at_login(runtime, session);
        return true;
      };
      (void)co_await authority->run_blocking(std::move(job));
    } else {
      deliver_unread_msgserv_at_login(runtime, session);
    }
  }

  // 10.
  co_await notify_multi_login(runtime, session);

  // 11.
  if (login.background_request) {
    // The task is started on the executor this coroutine runs on, and it takes the request body
    // over, so it does not depend on `login` once this coroutine has ended.
    const auto executor = co_await boost::asio::this_coro::executor;
    (void)spawn_session_task(executor, runtime, session, "login-session-task",
                             std::move(*login.background_request));
  }

  // 12.
  if (login.record_client_software && runtime.login_authority) {
    runtime.login_authority->record_client_software(login.client_software);
  }
}

} // namespace kestrum
