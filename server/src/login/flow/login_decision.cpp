/*
 * Turns a login request that has passed the earlier stages into an admission or a refusal.
 * decide_login builds the check from the LoginFlow, asks the login authority, translates the
 * outcome into a LoginDecision and lets a client block override an acceptance;
 * act_on_login_decision then carries the decision out. The flow is the shared state: a returned
 * value means admitted with the nickname still reserved, while none means that flow.completion is
 * set and the reservation released. The trace learns its reason before that release.
 */
#include "login/flow/login_decision.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "accounts/login_auth.hpp"
#include "accounts/session_checks.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "guild/guild_service.hpp"
#include "links/link_runtime.hpp"
#include "login/refusals/ban_expiry_notice.hpp"
#include "login/holders/ghost_reclaim.hpp"
#include "login/flow/redirect_choice.hpp"
#include "login/refusals/unregistered_login_wallop.hpp"
#include "observability/unregistered_rejection.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The id that ties the audit row to the event of one refused attempt; all zeros when the
// system random source fails (the record is still written).
Uuid random_request_id() {
  Uuid id;
  // The length test guards the fixed-size copy below against a string of another length; in that
  // case, as when no bytes came, the id keeps its initial value.
  if (const std::optional<std::string> bytes = random_uuid_v4(); bytes && bytes->size() == 16) {
    std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  }
  return id;
}

using Decision = LoginDecision;

using Fallback = LoginTextFallback;

bool is_reserved_for_unregistered(const SessionRuntime& runtime, std::string_view nick) {
  // The guild's pattern is consulted only when the name is not reserved already, and a runtime
  // without a guild service goes by the reserved names alone. Registered accounts are not put to
  // this test.
  const bool reserved = name_is_reserved(runtime, nick);
  return reserved || (runtime.guild && runtime.guild->matches_name_pattern(nick));
}

std::shared_ptr<RedirectCandidateSource> redirect_source(const SessionRuntime& runtime) {
  return installed_hook(runtime.redirect_source);
}

// The ban notices of a refused banned login, after its refusal reached the session.
boost::asio::awaitable<void> send_ban_notices(const SessionRuntime& runtime, const LoginFlow& flow,
                                              const Decision::Banned& banned) {
  // With the nick "anna" the source begins "anna!", and a ban with the user mask "an*" and the
  // address mask "*" gives the target "an*!*".
  const std::string source = flow.nick + "!" + banned.client_address;
  const std::string target = banned.ban.user_mask + "!" + banned.ban.address_mask;
  const std::array<TextArg, 3> arguments{TextArg{"source", source}, TextArg{"target", target},
                                         TextArg{"reason", banned.ban.reason}};
  const std::string text =
      render_protocol_text(ProtocolTextKey::BAN_CONNECTION_WALLOP, runtime.language, arguments);
  // A ban the server set itself goes to the SBANCONN subscribers, every other one to
  // MBANCONN's.
  const std::uint64_t category = ban_set_by_server(banned.ban.admin) ? protocol::kUserModeSbanConn
                                                                     : protocol::kUserModeMbanConn;
  NoticeFields fields(notice_kind_id(NoticeKind::BanConnect), 0, runtime.server_name, source);
  fields.fields.emplace_back(notice_field_id(NoticeField::Ip), banned.client_address);
  (void)operator_notice_subscribers(runtime, category, text,
                                    "KESTRUM_BAN_CONNECTION_NOTICE_DEGRADED", std::move(fields));

  // The links are told whatever the local notice achieved, since its result was discarded above.
  // The same rendered text goes to both.
  if (std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    std::string payload = text;
    co_await hook->broadcast_privileged_to_links(wire(MessageType::LinkBanAttempt),
                                                 std::move(payload));
  }

  if (runtime.login_authority) {
    // A clock that cannot be read gives time 0: the attempt is then stored with that time instead
    // of being lost.
    const std::int64_t now = static_cast<std::int64_t>(unix_now().value_or(0));
    const auto recorded = co_await runtime.login_authority->record_ban_attempt(
        banned.ban.id, flow.nick, banned.client_address, now);
    if (!recorded) {
      DiagnosticLine("OPENNAP_BAN_ATTEMPT_DEGRADED persistence").emit();
    }
  }
}

// The redirect frame of a reconnecting client, when a linked server with room is chosen.
boost::asio::awaitable<std::optional<std::string>> choose_redirect(const SessionRuntime& runtime,
                                                                   const LoginRequest& request) {
  // Whatever stands in the way of a redirect ends in none: the setting being off, no source, no
  // candidate chosen, or a text or frame that cannot be built. The caller then refuses the login
  // without one.
  if (!runtime.login_link_settings.read().redirect_enabled) {
    co_return std::nullopt;
  }
  // This shared handle keeps the source alive through the wait below, even if the runtime's hook
  // is replaced meanwhile.
  std::shared_ptr<RedirectCandidateSource> source = redirect_source(runtime);
  if (!source) {
    co_return std::nullopt;
  }
  const std::vector<RedirectCandidate> candidates = co_await source->redirect_candidates();
  // A random source set in the runtime takes precedence over the system's.
  const RedirectRandomSource random = runtime.redirect_random
                                          ? RedirectRandomSource(runtime.redirect_random)
                                          : system_redirect_random_source();
  const std::optional<std::size_t> chosen = choose_redirect_candidate(candidates, random);
  if (!chosen) {
    co_return std::nullopt;
  }
  auto payload =
      protocol::encode_session_text_strict(request.utf8, redirect_payload(candidates[*chosen]));
  if (!payload) {
    co_return std::nullopt;
  }
  auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::RedirectClient),
                                      *payload, runtime.max_payload);
  if (!frame) {
    co_return std::nullopt;
  }
  // The view points into the local frame, so the bytes are copied into a string before the frame
  // is gone.
  co_return std::string(frame->view());
}

boost::asio::awaitable<EventCompletion> refuse_cooldown(const SessionRuntime& runtime,
                                                        const LoginRequest& request) {
  // Built before a redirect is looked for: when the refusal itself cannot be built, the login is
  // finished at once and no candidates are asked for.
  std::optional<std::string> refusal =
      build_login_error_frame(runtime, request.utf8, ProtocolTextKey::RECONNECT, {});
  if (!refusal) {
    co_return finish_login(request, LoginRefusal::InvalidLogin);
  }
  std::optional<std::string> redirect = co_await choose_redirect(runtime, request);
  // The redirect goes in front of the refusal in a single byte string, so both leave in one send
  // and the client reads where to go before it reads that it was refused.
  std::string frames = redirect ? std::move(*redirect) + *refusal : std::move(*refusal);
  co_return send_refused_login(runtime, request, std::move(frames), LoginRefusal::InvalidLogin);
}

boost::asio::awaitable<EventCompletion> refuse_unregistered(const SessionRuntime& runtime,
                                                            LoginFlow& flow) {
  // The audit row, the event and the moderators' notice record this login, and the
  // rejection record follows as it does every refused login, so the operation log holds
  // one login.rejected for each. Without a ready notice (decided at start) only the
  // refusal and the rejection record remain.
  // The login carries its client software as one text, "WinMX v3.54 Beta" say, and no
  // version field of its own: the client name is that text whole and the version none
  // (null in the record, nothing after the client in the notice). Cutting a version out
  // of the text would be a guess at each client's way of writing it.
  if (runtime.unregistered_notice) {
    UnregisteredRejection rejection{
        runtime.server_name,
        flow.nick,
        flow.client,
        std::string(lookup_protocol_text(ProtocolTextKey::UNREGISTERED_AUTH_REJECTION,
                                         runtime.language)
                        .text()),
        std::nullopt,
        random_request_id(),
        std::chrono::system_clock::now(),
        flow.address};
    auto recorded = co_await record_unregistered_rejection(
        runtime.unregistered_notice->operation_log, std::move(rejection));
    // A record that could not be written costs one diagnostic line only; the moderators' notice
    // and the refusal still follow.
    if (!recorded) {
      DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
          .field("event", "login.unregistered_rejected")
          .emit();
    }
    // Built afresh from the flow, because the rejection above was moved into the recording call
    // and can no longer be read.
    UnregisteredLoginAttempt attempt{flow.nick, flow.client, std::nullopt, runtime.server_name,
                                     flow.address};
    (void)co_await unregistered_login_wallop(runtime, std::move(attempt));
  }
  co_return send_refused_login(
      runtime, *flow.request,
      build_fixed_login_error_frame(runtime, flow.request->utf8, FixedLoginText::RegisteredOnly),
      LoginRefusal::AccountNotFound);
}

std::optional<LoginClaim> claim_of(LoginCredentialKind credential) {
  // A login on the current hash leaves nothing to settle afterwards. Other kinds are passed on as
  // they are; run_login_claim in turn acts on EmptyPasswordClaim and Tarnid and returns at once
  // for the rest.
  if (credential == LoginCredentialKind::CurrentHash) {
    return std::nullopt;
  }
  return LoginClaim{credential};
}

} // namespace

// None is the answer for the two accepted kinds and for no other. The visitor has no catch-all, so
// a new kind of decision does not compile until it is given a reason here.
std::optional<LoginAbortReason> login_decision_reason(const LoginDecision& decision) {
  struct Visitor {
    std::optional<LoginAbortReason> operator()(const Decision::RegisteredAccepted&) const {
      return std::nullopt;
    }
    std::optional<LoginAbortReason> operator()(const Decision::UnregisteredAccepted&) const {
      return std::nullopt;
    }
    // Only registered users may log in: a restriction of the server's, as the access
    // rules' refusal is.
    std::optional<LoginAbortReason> operator()(const Decision::UnregisteredNotAllowed&) const {
      return LoginAbortReason::AccessRestricted;
    }
    std::optional<LoginAbortReason> operator()(const Decision::Banned&) const {
      return LoginAbortReason::Banned;
    }
    std::optional<LoginAbortReason> operator()(const Decision::ClientBlocked&) const {
      return LoginAbortReason::Client;
    }
    std::optional<LoginAbortReason> operator()(const Decision::ConnectionLimit&) const {
      return LoginAbortReason::ConnectionLimit;
    }
    // The reason keeps the name the trace and the operation log have always shown.
    std::optional<LoginAbortReason> operator()(const Decision::NewLoginRateReached&) const {
      return LoginAbortReason::ServerFull;
    }
    std::optional<LoginAbortReason> operator()(const Decision::ReconnectCooldown&) const {
      return LoginAbortReason::ReconnectCooldown;
    }
    std::optional<LoginAbortReason> operator()(const Decision::CommonPassword&) const {
      return LoginAbortReason::CommonPassword;
    }
    std::optional<LoginAbortReason> operator()(const Decision::InvalidClient& invalid) const {
      // Both cases get the same INVALID_SOFTWARE reply in act_on_login_decision, so the difference
      // between an unreadable client and an unacceptable one shows in the trace reason alone.
      return invalid.unreadable ? LoginAbortReason::InvalidUsername : LoginAbortReason::Client;
    }
    std::optional<LoginAbortReason> operator()(const Decision::AccessRestricted&) const {
      return LoginAbortReason::AccessRestricted;
    }
    std::optional<LoginAbortReason> operator()(const Decision::UnusableName&) const {
      return LoginAbortReason::InvalidUsername;
    }
    std::optional<LoginAbortReason> operator()(const Decision::Rejected& rejected) const {
      switch (rejected.refusal) {
      case LoginRefusal::InvalidLogin:
      case LoginRefusal::Encoding:
        return LoginAbortReason::InvalidUsername;
      case LoginRefusal::AccountDisabled:
        return LoginAbortReason::AccountDisabled;
      case LoginRefusal::WrongPassword:
        return LoginAbortReason::WrongPassword;
      case LoginRefusal::DuplicateUsername:
        return LoginAbortReason::Duplicate;
      case LoginRefusal::Infrastructure:
        return LoginAbortReason::AccountStorageFailed;
      // Has no reason of its own and falls through to Other. A DeferredRecord outcome takes this
      // way, as login_decision_from_check turns it into this refusal.
      case LoginRefusal::AccountNotFound:
        break;
      }
      return LoginAbortReason::Other;
    }
  };
  return std::visit(Visitor{}, decision.value);
}

// Takes the outcome by value so that the visitor can move the account and the ban out of it, which
// is why its overloads take non-const references. None is returned for Failed alone, and
// decide_login treats that as a storage failure. ClientBlocked, InvalidClient and UnusableName do
// not arise here: the authority's outcomes have no counterpart to them.
std::optional<LoginDecision> login_decision_from_check(LoginCheckOutcome outcome) {
  using Check = LoginCheckOutcome;
  struct Visitor {
    std::optional<LoginDecision> operator()(Check::RegisteredAccepted& accepted) const {
      return LoginDecision{Decision::RegisteredAccepted{
          std::move(accepted.account), accepted.friend_account, accepted.credential}};
    }
    std::optional<LoginDecision> operator()(Check::UnregisteredAccepted&) const {
      return LoginDecision{Decision::UnregisteredAccepted{}};
    }
    std::optional<LoginDecision> operator()(Check::UnregisteredNotAllowed&) const {
      return LoginDecision{Decision::UnregisteredNotAllowed{}};
    }
    std::optional<LoginDecision> operator()(Check::DeferredRecord&) const {
      return LoginDecision{Decision::Rejected{LoginRefusal::AccountNotFound}};
    }
    std::optional<LoginDecision> operator()(Check::AddressLimitReached&) const {
      return LoginDecision{Decision::ConnectionLimit{}};
    }
    std::optional<LoginDecision> operator()(Check::NewLoginRateReached&) const {
      return LoginDecision{Decision::NewLoginRateReached{}};
    }
    std::optional<LoginDecision> operator()(Check::AddressInCooldown&) const {
      return LoginDecision{Decision::ReconnectCooldown{}};
    }
    std::optional<LoginDecision> operator()(Check::WrongCommonPassword&) const {
      return LoginDecision{Decision::CommonPassword{}};
    }
    std::optional<LoginDecision> operator()(Check::AccessDenied&) const {
      return LoginDecision{Decision::AccessRestricted{}};
    }
    std::optional<LoginDecision> operator()(Check::InvalidCredentials& invalid) const {
      // Every reason except a disabled account becomes WrongPassword, so the client hears the same
      // generic refusal for all of them.
      return LoginDecision{
          Decision::Rejected{invalid.reason == InvalidCredentialsReason::AccountDisabled
                                 ? LoginRefusal::AccountDisabled
                                 : LoginRefusal::WrongPassword}};
    }
    std::optional<LoginDecision> operator()(Check::Banned& banned) const {
      return LoginDecision{
          Decision::Banned{std::move(banned.ban), std::move(banned.client_address)}};
    }
    std::optional<LoginDecision> operator()(Check::Failed&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, outcome.value);
}

LoginCheckRequest login_check_request(const LoginFlow& flow, Database database,
                                      std::chrono::system_clock::time_point now) {
  // `flow.request` must be set by now, as it is dereferenced without a test here and in the
  // functions below.
  const LoginRequest& request = *flow.request;
  LoginCheckRequest check{.database = std::move(database)};
  check.nick = flow.nick;
  check.client_texts.texts[0] = flow.client;
  // Without a common password the hash stays unset, and decide_login reads exactly that to see
  // whether the check can be made without a wait.
  if (request.settings.common_password) {
    check.common_password_hash = *request.settings.common_password;
  }
  check.unregistered_allowed = request.settings.allow_unregistered;
  // This and ban_match_address take the flow's address, so both stay in step, while the port is
  // read from the peer's endpoint.
  check.client_address = flow.address;
  // A copy of its own, so the check does not lean on the message's bytes while the authority
  // works.
  check.password = std::string(request.message.password);
  check.login_time = now;
  check.client_port = request.peer_address.port();
  check.ban_match_address = flow.address;
  check.deny_always = flow.access.deny_always;
  check.deny_bad_authentication = flow.access.deny_bad_auth;
  // These three verdicts were reached before the check and are only handed on here; a refusal
  // based on them comes back as an outcome of the authority.
  check.reconnect_cooldown_on = flow.reconnect_cooldown_on;
  check.new_login_rate_reached = flow.new_login_rate_reached;
  check.address_limit_reached = flow.over_address_limit;
  return check;
}

bool admits_operators_only(const LoginLinkSettings& settings) noexcept {
  // True only for a hub that does not accept remote users; with hub mode off, or with remote users
  // accepted, it is false. While it holds, act_on_login_decision admits registered moderators and
  // above and turns away everyone else, unregistered users included.
  return settings.hub_mode && !settings.accept_remote_users;
}

boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
decide_login(const SessionRuntime& runtime, LoginFlow& flow) {
  // With no authority nothing about the login can be verified, so it ends as an infrastructure
  // failure and is never admitted unchecked.
  if (!runtime.login_authority) {
    flow.trace.abort(LoginAbortStage::Authenticate, "unavailable");
    flow.reservation.release();
    flow.completion = finish_login(*flow.request, LoginRefusal::Infrastructure);
    co_return std::nullopt;
  }
  LoginCheckRequest request = login_check_request(flow, runtime.login_authority->database(),
                                                  std::chrono::system_clock::now());
  // Only a starting value: both branches below assign the outcome, so this error is not what the
  // trace reports.
  std::expected<LoginCheckOutcome, LoginAuthorityError> outcome =
      std::unexpected(LoginAuthorityError::VerifierUnavailable);
  // When the ban answer for an unregistered name is already at hand and there is no common
  // password to verify, the authority can answer without suspending. A common password forces the
  // full check even then. The ban answer is moved out, so the flow can supply it once only.
  if (flow.unregistered_ban && !request.common_password_hash) {
    outcome = runtime.login_authority->authenticate_unregistered(std::move(request),
                                                                 std::move(*flow.unregistered_ban));
  } else {
    outcome = co_await runtime.login_authority->authenticate(nullptr, std::move(request));
  }
  std::optional<LoginDecision> decision;
  if (outcome) {
    decision = login_decision_from_check(std::move(*outcome));
  }
  if (!decision) {
    // Two failures meet here. If the authority gave an error, its text is the cause; if it gave an
    // outcome that had no decision (Failed), the cause is "storage". Moving the content out above
    // left `outcome` still holding a value, so the test remains valid.
    const std::string cause =
        outcome ? std::string("storage") : std::string(protocol::error_text(outcome.error()));
    flow.trace.abort(LoginAbortStage::Authenticate, cause);
    flow.reservation.release();
    flow.completion = finish_login(*flow.request, LoginRefusal::Infrastructure);
    co_return std::nullopt;
  }
  // The authority has no say on the client software: a blocked client that passed name
  // validation is refused here, unless the authority refused it already.
  if (flow.block_match &&
      (std::holds_alternative<LoginDecision::RegisteredAccepted>(decision->value) ||
       std::holds_alternative<LoginDecision::UnregisteredAccepted>(decision->value))) {
    // Replaces an acceptance only. A client that is both banned and blocked therefore keeps the
    // ban as its reason, with the ban's reply and notices.
    decision = LoginDecision{LoginDecision::ClientBlocked{*flow.block_match}};
  }
  co_return co_await act_on_login_decision(runtime, flow, std::move(*decision));
}

boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
act_on_login_decision(const SessionRuntime& runtime, LoginFlow& flow, LoginDecision decision) {
  // An accepted decision yields no reason here; if one of the later tests still refuses the login,
  // that branch sets the reason itself.
  if (const auto reason = login_decision_reason(decision)) {
    flow.trace.set_reason(*reason);
  }
  const LoginRequest& request = *flow.request;
  // Read once, so that the registered and the unregistered branch judge by the same settings.
  const bool operators_only = admits_operators_only(runtime.login_link_settings.read());
  // A refused login gives its nickname back before the client hears the refusal: a
  // client that tries again at once must not meet its own refused attempt as a
  // duplicate.
  if (!std::holds_alternative<Decision::RegisteredAccepted>(decision.value) &&
      !std::holds_alternative<Decision::UnregisteredAccepted>(decision.value)) {
    // The accepted kinds keep their name past this point, because the caller needs it for the
    // session; their own branches release it if they refuse after all.
    flow.reservation.release();
  }

  if (auto* accepted = std::get_if<Decision::RegisteredAccepted>(&decision.value)) {
    // Being a valid account is not enough while only operators are admitted: a level below
    // moderator is refused here, although the password was right.
    if (operators_only && !is_moderator_or_above(accepted->account.level)) {
      flow.trace.set_reason(LoginAbortReason::Level);
      flow.reservation.release();
      flow.completion = refuse_login(runtime, request, ProtocolTextKey::LOGIN_ACCESS_DENIED, {},
                                     LoginRefusal::InvalidLogin);
      co_return std::nullopt;
    }
    AcceptedLoginDecision out;
    out.friend_account = accepted->friend_account;
    out.claim = claim_of(accepted->credential);
    // Moved last, after the level test has read the account. From here on `decision` no longer
    // holds a usable one.
    out.account = std::move(accepted->account);
    co_return out;
  }
  if (std::holds_alternative<Decision::UnregisteredAccepted>(decision.value)) {
    // Comes before the operators-only test, so an unregistered user with a reserved name is told
    // that the name is unusable, even on a server that would have refused the login anyway.
    if (is_reserved_for_unregistered(runtime, flow.nick)) {
      flow.trace.set_reason(LoginAbortReason::InvalidUsername);
      flow.reservation.release();
      const std::array<TextArg, 1> arguments{TextArg{"username", flow.nick}};
      flow.completion =
          refuse_login(runtime, request, ProtocolTextKey::UNUSABLE_USERNAME_LOGIN_REJECTION,
                       arguments, LoginRefusal::InvalidLogin);
      co_return std::nullopt;
    }
    if (operators_only) {
      flow.trace.set_reason(LoginAbortReason::Level);
      flow.reservation.release();
      flow.completion = refuse_login(runtime, request, ProtocolTextKey::LOGIN_ACCESS_DENIED, {},
                                     LoginRefusal::InvalidLogin);
      co_return std::nullopt;
    }
    // Nothing is filled in: the account, the claim and the friend flag keep their defaults for an
    // unregistered user.
    co_return AcceptedLoginDecision{};
  }
  if (std::holds_alternative<Decision::UnregisteredNotAllowed>(decision.value)) {
    flow.completion = co_await refuse_unregistered(runtime, flow);
    co_return std::nullopt;
  }
  if (auto* banned = std::get_if<Decision::Banned>(&decision.value)) {
    const std::array<TextArg, 1> arguments{TextArg{"reason", banned->ban.reason}};
    // May be none when the text cannot be built. The session is then finished with the
    // Infrastructure code instead, and the completion set below follows the same choice.
    std::optional<std::string> frame =
        build_login_error_frame(runtime, request.utf8, ProtocolTextKey::BANNED_LOGIN, arguments);
    // Not recorded in the address window: a banned client stays refused by its ban.
    const bool sent =
        frame ? send_login_control(
                    request, refused_login_outcome(std::move(*frame), LoginRefusal::InvalidLogin))
              : send_login_control(request, finished_login_outcome(LoginRefusal::Infrastructure));
    // If the session could not be handed its refusal, the work stops here: no ban notices are sent
    // and no attempt is stored.
    if (!sent) {
      flow.completion = EventCompletion::RuntimeFailure;
      co_return std::nullopt;
    }
    // Set before the notices are awaited, so the result of the refusal does not depend on how they
    // fare. `banned` points into `decision`, which this coroutine owns, and so stays valid through
    // that wait.
    flow.completion =
        login_code_completion(frame ? LoginRefusal::InvalidLogin : LoginRefusal::Infrastructure);
    co_await send_ban_notices(runtime, flow, *banned);
    co_return std::nullopt;
  }
  if (auto* blocked = std::get_if<Decision::ClientBlocked>(&decision.value)) {
    // The message comes from the matching block rule and not from the protocol texts, so it is
    // encoded and framed here. If either step fails, the login is still ended with the same code,
    // only without the message.
    std::optional<std::string> frame;
    if (auto encoded = protocol::encode_session_text_strict(request.utf8, blocked->match.message)) {
      if (auto built = protocol::encode_frame(protocol::wire(protocol::MessageType::LoginError),
                                              *encoded, runtime.max_payload)) {
        frame = std::string(built->view());
      }
    }
    flow.completion =
        frame ? send_refused_login(runtime, request, std::move(*frame), LoginRefusal::InvalidLogin)
              : finish_login(request, LoginRefusal::InvalidLogin);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Decision::ConnectionLimit>(decision.value)) {
    flow.completion = refuse_login(runtime, request, ProtocolTextKey::TOO_MANY_SAME_IP, {},
                                   LoginRefusal::InvalidLogin, Fallback::Finished);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Decision::NewLoginRateReached>(decision.value)) {
    // The reply quotes the number of sessions, so without a registry it cannot be worded and the
    // event ends as a runtime failure.
    if (!runtime.registry) {
      flow.completion = EventCompletion::RuntimeFailure;
      co_return std::nullopt;
    }
    // Counts sessions, not distinct users: one user on three terminals adds 3 to the number shown.
    const std::string count = fmt::format_int(runtime.registry->session_count()).str();
    const std::array<TextArg, 1> arguments{TextArg{"local_users", count}};
    flow.completion = refuse_login(runtime, request, ProtocolTextKey::NEW_LOGIN_RATE_LIMIT,
                                   arguments, LoginRefusal::InvalidLogin, Fallback::Finished);
    co_return std::nullopt;
  }
  // The only refusal here that can carry a second frame, the redirect, ahead of its text.
  if (std::holds_alternative<Decision::ReconnectCooldown>(decision.value)) {
    flow.completion = co_await refuse_cooldown(runtime, request);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Decision::CommonPassword>(decision.value)) {
    flow.completion = refuse_login(runtime, request, ProtocolTextKey::INVALID_LOGIN_PASSWORD, {},
                                   LoginRefusal::WrongPassword, Fallback::GenericText);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Decision::InvalidClient>(decision.value)) {
    flow.completion = refuse_login(runtime, request, ProtocolTextKey::INVALID_SOFTWARE, {},
                                   LoginRefusal::InvalidLogin, Fallback::GenericText);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Decision::AccessRestricted>(decision.value)) {
    // The same generic refusal as for a wrong password below, but with the InvalidLogin code; the
    // trace reason set above tells the two apart.
    flow.completion = send_generic_refusal(runtime, request, LoginRefusal::InvalidLogin);
    co_return std::nullopt;
  }
  if (const auto* unusable = std::get_if<Decision::UnusableName>(&decision.value)) {
    // The name itself is refused: the client is told which, as for a reserved name. The
    // name is refused before anything is weighed, as a reply that ends without a text
    // would be: the address is not recorded, so a login with a usable name may follow at
    // once.
    const std::array<TextArg, 1> arguments{TextArg{"username", unusable->nick}};
    flow.completion =
        refuse_login_unrecorded(runtime, request, ProtocolTextKey::UNUSABLE_USERNAME_LOGIN_REJECTION,
                                arguments, LoginRefusal::InvalidLogin);
    co_return std::nullopt;
  }
  // The last kind left. Unlike the visitor in login_decision_reason, this chain is not checked by
  // the compiler: a new kind without a branch above would make std::get throw
  // std::bad_variant_access.
  const auto& rejected = std::get<Decision::Rejected>(decision.value);
  const LoginRefusal code = rejected.refusal;
  // A wrong password is answered with the generic refusal; the remaining codes, such as a disabled
  // account or a duplicate name, go to finish_login with the code and no text chosen here.
  flow.completion = code == LoginRefusal::WrongPassword
                        ? send_generic_refusal(runtime, request, code)
                        : finish_login(request, code);
  co_return std::nullopt;
}

} // namespace kestrum
