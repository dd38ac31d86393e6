#include "login/flow/login_activation.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "accounts/login_auth.hpp"
#include "accounts/login_consent_store.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/return_routes.hpp"
#include "login/after_login/force_enter_settle.hpp"
#include "login/flow/login_completion.hpp"
#include "login/refusals/login_trace.hpp"
#include "login/after_login/motd_greeting.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "protocol/frames/error_texts.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_registry_end.hpp"
#include "runtime/data_port_probe_scheduler.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_cleanup.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace {

using K = ProtocolTextKey;

// The post-login steps: the data-port probe where the runtime has one, and the login's
// claim (login_claims.hpp).
class ActivationHooks final : public LoginCompletionHooks {
public:
  boost::asio::awaitable<void> start_data_port_probe(const SessionRuntime& runtime,
                                                     const AcceptedLogin& login) override {
    if (runtime.data_port_probe) {
      runtime.data_port_probe->schedule(login.session);
    }
    co_return;
  }
  boost::asio::awaitable<void> apply_login_claims(const SessionRuntime& runtime,
                                                  const AcceptedLogin& login) override {
    if (!login.claim) {
      co_return;
    }
    LoginClaimRun claim = *login.claim;
    co_await run_login_claim(runtime, nullptr, std::move(claim));
  }
};

// A refusal of the commit: the text's frame with code 0, or Finished(0) when the text
// cannot be framed.
EventCompletion refuse_at_commit(const SessionRuntime& runtime, LoginFlow& flow,
                                 LoginAbortReason reason, ProtocolTextKey key,
                                 std::span<const TextArg> arguments) {
  flow.trace.set_reason(reason);
  return refuse_login(runtime, *flow.request, key, arguments, LoginRefusal::InvalidLogin,
                      LoginTextFallback::Finished);
}

// The entry's flags from the account's stored flag word.
void apply_account_flags(SessionIdentity& identity, const RegisteredUserRecord& account) {
  set_mode_mask(identity, account.state_bits & protocol::ALL_USER_MODE_BITS);
  identity.muzzled = (account.state_bits & kMuzzledStateBit) != 0;
  identity.cloaked =
      (account.state_bits & kCloakedStateBit) != 0 && is_moderator_or_above(identity.level);
}

// The session's share state, with its share when the share runtime opens one; none when
// the login must end (its lines are written). A runtime whose writer has failed lets the
// login go on without shares.
std::optional<std::shared_ptr<ShareSession>>
open_activation_share(const SessionRuntime& runtime, LoginFlow& flow, const SessionHandle& handle) {
  if (!runtime.shares) {
    return runtime.share_storage_failed ? ShareSession::storage_unavailable()
                                        : std::make_shared<ShareSession>();
  }
  auto opened = open_login_share(runtime.shares, handle, flow.nick);
  if (opened) {
    auto state = std::make_shared<ShareSession>(std::move(*opened));
    if (runtime.shares->cleanup) {
      runtime.shares->cleanup->track(handle, state);
    }
    return state;
  }
  const std::string_view id = share_error_id(opened.error());
  const bool healthy = !runtime.shares->runtime.shared.health->failure();
  DiagnosticLine line("KESTRUM_SHARE_SESSION_ACTIVATION_FAILED");
  flow.trace.append_context(line).field("error_id", id);
  if (!healthy) {
    line.field("login", "without-shares").emit();
    return ShareSession::storage_unavailable();
  }
  line.emit();
  flow.trace.abort(LoginAbortStage::ShareActivation, id);
  return std::nullopt;
}

// A later stage failed: the share opened for the login ends again.
void undo_activation_share(const LoginFlow& flow, ShareSession& share) {
  if (std::optional<std::string> failed = share.withdraw()) {
    DiagnosticLine line("KESTRUM_SHARE_LOGIN_ROLLBACK_FAILED");
    flow.trace.append_context(line).field("error_id", *failed).emit();
  }
}

// The three frames every welcome starts with, encoded: they change only with the server's
// names, the encoding and the payload limit, so each loop's thread keeps the last it
// built for each encoding instead of building them for every login.
class WelcomeStart {
public:
  [[nodiscard]] std::expected<std::string_view, protocol::NoticeEncodeError>
  bytes(std::string_view name_a, std::string_view name_b, bool utf8, std::size_t max_payload) {
    Built& built = by_encoding_[utf8 ? 1 : 0];
    if (!built.bytes || built.name_a != name_a || built.name_b != name_b ||
        built.max_payload != max_payload) {
      auto frames = build_login_welcome_frames(name_a, name_b, utf8, max_payload);
      if (!frames) {
        built.bytes.reset();
        return std::unexpected(frames.error());
      }
      std::string bytes;
      bytes.reserve(frames->acknowledgement.view().size() + frames->version_line.view().size() +
                    frames->server_line.view().size());
      bytes.append(frames->acknowledgement.view());
      bytes.append(frames->version_line.view());
      bytes.append(frames->server_line.view());
      built = Built{std::string(name_a), std::string(name_b), max_payload, std::move(bytes)};
    }
    return std::string_view(*built.bytes);
  }

private:
  struct Built {
    std::string name_a;
    std::string name_b;
    std::size_t max_payload = 0;
    std::optional<std::string> bytes;
  };
  std::array<Built, 2> by_encoding_;
};

thread_local WelcomeStart welcome_start;

// The welcome's start followed by the further lines, grown once.
std::string joined_frames(std::string start, const std::vector<protocol::SharedBytes>& further) {
  std::size_t size = start.size();
  for (const protocol::SharedBytes& frame : further) {
    size += frame.view().size();
  }
  start.reserve(size);
  for (const protocol::SharedBytes& frame : further) {
    start.append(frame.view());
  }
  return start;
}

} // namespace

bool counts_client_version(const IpAddress& peer, const std::optional<IpAddress>& local) noexcept {
  if (!local) {
    return false;
  }
  const auto peer_v4 = ipv4_form(peer);
  const auto local_v4 = ipv4_form(*local);
  return peer_v4 && local_v4 && *peer_v4 != *local_v4;
}

boost::asio::awaitable<EventCompletion>
activate_login(const SessionRuntime& runtime, LoginFlow& flow, AcceptedLoginDecision decision) {
  const LoginRequest& request = *flow.request;
  const bool utf8 = request.utf8;
  if (!runtime.registry) {
    flow.trace.abort(LoginAbortStage::Commit, "no session registry");
    co_return finish_login(request, LoginRefusal::Infrastructure);
  }
  SessionRegistry& registry = *runtime.registry;

  // 1.
  const AdmissionLimits limits = login_admission_limits(
      runtime.connection_limits.load(), flow.level, flow.address, decision.friend_account);

  // 2.
  MotdEnvironment environment = motd_environment(runtime);
  const auto start = welcome_start.bytes(environment.server_name, environment.second_name, utf8,
                                         runtime.max_payload);
  if (!start) {
    flow.trace.abort(LoginAbortStage::SuccessResponse, error_debug(start.error()));
    co_return finish_login(request, LoginRefusal::Encoding);
  }
  // Copied before anything waits: the loop's cache may be built anew meanwhile.
  std::string welcome(*start);
  std::vector<protocol::SharedBytes> further;

  // 6. (built first: the message of the day reads the user's values from it)
  SessionIdentity identity;
  identity.level = flow.level;
  identity.name = flow.nick;
  identity.client = flow.client;
  identity.data_port = request.message.port;
  identity.link_speed = request.message.link_speed;
  identity.text_encoding = utf8 ? 1 : 0;
  identity.ipv4_address = ipv4_form(flow.address);
  if (decision.account) {
    identity.account = decision.account->id;
    apply_account_flags(identity, *decision.account);
    // The session counts on from the account's stored totals: the end of the user's
    // last session stores its totals back, so a count started at 0 would replace them.
    identity.transfer_counters.total_downloads = decision.account->downloads;
    identity.transfer_counters.total_uploads = decision.account->uploads;
  }

  // 3.
  environment.live_settings = [&request]() -> std::optional<MotdSettingsView> {
    const LoginPolicy& settings = request.settings;
    return MotdSettingsView{
        settings.motd,
        {settings.min_share_text, settings.min_share_size_text, settings.max_share_text}};
  };
  const SessionLogContext log_context{flow.trace.nick().empty() ? "-" : flow.trace.nick(),
                                      flow.trace.address_text()};
  const MotdViewer viewer{identity.name,       identity.level, identity.client,
                          identity.link_speed, utf8,           identity.mode_mask};
  // A user who switched the MOTD user mode off gets only the three welcome frames.
  if ((identity.mode_mask & protocol::kUserModeMotd) == 0) {
    further = co_await build_motd_frames(environment, viewer, log_context);
  }

  // 4.
  IpAddress session_address = flow.address;
  if (flow.address_mapping.kind == Local2GlobalDecision::Kind::Replaced) {
    session_address = flow.address_mapping.external;
    identity.ipv4_address = ipv4_form(session_address);
    const std::string from = ip_address_text(flow.address_mapping.source);
    const std::string to = ip_address_text(flow.address_mapping.external);
    const std::string text = render_protocol_text(K::LOCAL2GLOBAL_LOGIN_NOTICE, runtime.language,
                                                  {{"from", from}, {"to", to}});
    auto line = encode_motd_line(text, utf8, runtime.max_payload);
    if (line) {
      further.push_back(std::move(*line));
    } else {
      DiagnosticLine degraded("KESTRUM_LOCAL2GLOBAL_NOTICE_DEGRADED");
      flow.trace.append_context(degraded).field("error", error_text(line.error())).emit();
    }
  }

  // 5.
  if (!flow.reservation.held()) {
    throw std::logic_error("validated login owns a pending reservation");
  }

  // 7.
  CommitRequest commit;
  commit.handle = flow.reservation.handle();
  commit.outbox = request.outbox_sender;
  commit.control = request.close_signal_sender;
  commit.identity = identity;
  commit.address = session_address;
  commit.xkp_9274_on = request.xkp_9274_on;
  commit.xkp_9320_on = request.xkp_9320_on;
  commit.xkp_punch_table = request.xkp_punch_table;
  if (request.xkp_hash_on) {
    commit.xkp_hash_state = XkpHashState{request.xkp_fingerprint_cell, request.xkp_capability_mask};
  }
  commit.xkp_login_flag = request.xkp_login_flag ? 1 : 0;
  commit.limits = limits;
  commit.connecting_port = request.peer_address.port();
  commit.local_port = request.local_address ? request.local_address->port() : 0;
  commit.transport = request.transport;
  commit.whois_notice_off = (identity.mode_mask & protocol::kUserModeWhois) != 0;
  // The password the session logged in with: what a password change compares with, what
  // the ghost command checks and what a registration of the online user keeps.
  commit.login_secret = std::string(request.message.password);
  std::optional<OneShotReceiver<LoginAnnounced>> announcement;
  commit.announcement = &announcement;
  auto alive = registry.commit(std::move(commit));
  if (!alive) {
    switch (alive.error()) {
    case SessionRegistryError::ConnectionLimitReached:
      co_return refuse_at_commit(runtime, flow, LoginAbortReason::ConnectionLimit,
                                 K::TOO_MANY_SAME_IP, {});
    case SessionRegistryError::NewLoginRateLimitReached: {
      const std::string users = fmt::format_int(registry.session_count()).str();
      const std::array<TextArg, 1> arguments{TextArg{"local_users", users}};
      co_return refuse_at_commit(runtime, flow, LoginAbortReason::ServerFull,
                                 K::NEW_LOGIN_RATE_LIMIT, arguments);
    }
    default:
      flow.trace.abort(LoginAbortStage::Commit, error_text(alive.error()));
      co_return finish_login(request, alive.error() == SessionRegistryError::UsernameUnavailable
                                          ? LoginRefusal::DuplicateUsername
                                          : LoginRefusal::Infrastructure);
    }
  }
  // From here the registration is owned by the guard: every later failure ends the
  // session by dropping it, channel memberships included.
  const SessionHandle handle = flow.reservation.mark_committed();
  SessionCleanupGuard guard(
      runtime.registry, handle,
      runtime.session_departure
          ? runtime.session_departure
          : departure_forgetting_return_routes(runtime.channel_registry, user_egress_of(runtime)));

  // 8. The shares; from here every failure ends them again first.
  std::optional<std::shared_ptr<ShareSession>> share = open_activation_share(runtime, flow, handle);
  if (!share) {
    co_return finish_login(request, LoginRefusal::Infrastructure);
  }

  // 9.
  if (runtime.channel_registry && !runtime.channel_registry->activate_session_index(handle)) {
    flow.trace.abort(LoginAbortStage::ChannelMembership, "activate");
    undo_activation_share(flow, **share);
    co_return finish_login(request, LoginRefusal::Infrastructure);
  }

  // 10.
  if (decision.account) {
    const std::optional<std::uint64_t> now = unix_now();
    if (!now) {
      flow.trace.abort(LoginAbortStage::Clock, "before 1970");
      undo_activation_share(flow, **share);
      co_return finish_login(request, LoginRefusal::Infrastructure);
    }
    const bool recorded_level = outranks(flow.level, UserLevel::Leech);
    if ((recorded_level ||
         runtime.key_cells.cell<&OpenNapRuntimeSettings::leech_history_persistence>()->load()) &&
        runtime.login_authority) {
      auto recorded = co_await runtime.login_authority->record_login(decision.account->id,
                                                                     session_address, *now);
      if (!recorded) {
        flow.trace.abort(LoginAbortStage::RecordLogin, protocol::error_text(recorded.error()));
        undo_activation_share(flow, **share);
        co_return finish_login(request, LoginRefusal::Infrastructure);
      }
    }
  }

  // An access rule asks for consent again: the stored acceptance is cleared before the
  // driver looks at the consent state for its notice. A failure lets the login go on.
  if (flow.access.clear_consent && runtime.consent_store && runtime.login_authority) {
    auto clear = [store = runtime.consent_store, nick = flow.nick]() {
      return clear_login_consent_approval(*store, nick);
    };
    auto cleared = co_await runtime.login_authority->run_blocking(std::move(clear));
    if (!cleared) {
      DiagnosticLine("KESTRUM_ACCESS_CONSENT_CLEAR_FAILED").emit();
    }
  }

  // 11.
  std::optional<IpAddress> local_ip;
  if (request.local_address) {
    local_ip = ip_address_of(request.local_address->address());
  }
  AcceptedLogin completion{handle,
                           flow.nick,
                           decision.account ? std::optional<std::string>(decision.account->username)
                                            : std::nullopt,
                           session_address,
                           flow.address_mapping,
                           user_level_number(flow.level),
                           flow.client,
                           decision.friend_account,
                           counts_client_version(flow.address, local_ip),
                           login_endpoint_line(flow.trace, request, std::nullopt),
                           std::nullopt,
                           std::nullopt};
  // The forced joins wait for the first share list; from here the session counts as
  // registering its shares (the window closes when the settle task takes over its joins).
  completion.background_request =
      start_force_enter_settle(runtime, handle, flow.level, *alive, (*share)->shares());
  if (decision.claim && decision.account) {
    completion.claim = LoginClaimRun{decision.claim->credential, decision.account->id,
                                     decision.account->username,
                                     std::string(request.message.password)};
  }

  LoginOutcome accepted(AcceptedLoginOutcome{std::move(guard), identity, *share,
                                             joined_frames(std::move(welcome), further), true,
                                             ShareActivityGuard(handle, runtime.share_activity),
                                             std::move(announcement)});
  if (!send_login_control(request, std::move(accepted))) {
    // The outcome, and with it the guard, was dropped: the registration is ended.
    flow.trace.set_reason(LoginAbortReason::DisconnectedDuringLogin);
    undo_activation_share(flow, **share);
    co_return EventCompletion::RuntimeFailure;
  }
  flow.trace.disarm();

  ActivationHooks hooks;
  co_await complete_login(runtime, std::move(completion), hooks);
  co_return EventCompletion::LoginCompleted;
}

} // namespace kestrum
