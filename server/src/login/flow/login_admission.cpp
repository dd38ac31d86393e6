#include "login/flow/login_admission.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "core/unix_time.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "guild/guild_service.hpp"
#include "login/refusals/access_ban_reflection.hpp"
#include "login/refusals/address_conversion.hpp"
#include "login/refusals/ban_expiry_notice.hpp"
#include "login/holders/departing_holder.hpp"
#include "login/holders/ghost_reclaim.hpp"
#include "login/flow/login_account_reads.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// Named, not anonymous: these types live in coroutine frames, which must have linkage.
namespace login_admission_detail {

// ---- Access rules ------------------------------------------------------------------------

class StoredLoginAccessRules final : public LoginAccessRules {
public:
  StoredLoginAccessRules(std::shared_ptr<const LoginAuthority> authority, Database database,
                         ResolvedAddressLookup resolved)
      : authority_(std::move(authority)), database_(std::move(database)),
        resolved_(std::move(resolved)) {}

  boost::asio::awaitable<AccessRuleMatches> evaluate(const IpAddress& address) const override {
    AccessRuleMatches denied;
    denied.deny_always = true;
    if (!authority_) {
      co_return denied;
    }
    auto job = [database = database_, resolved = resolved_,
                address]() -> std::expected<AccessRuleMatches, AccountStoreError> {
      return evaluate_stored_access_rules(database, address, resolved);
    };
    auto matches = co_await authority_->run_blocking(std::move(job));
    if (!matches) {
      DiagnosticLine("KESTRUM_ACCESS_RULES_UNAVAILABLE").field("denying-login", "job").emit();
      co_return denied;
    }
    co_return *matches;
  }

  std::optional<PoolRead> read_on_pool(const IpAddress& address,
                                       ConnectionLease& lease) const override {
    if (!authority_) {
      return std::nullopt;
    }
    // `lease` is a connection to the authority's database, which is `database_`.
    return PoolRead{read_stored_access_verdict(lease, address, resolved_)};
  }

  boost::asio::awaitable<void> reflect_access_ban(const SessionRuntime& runtime,
                                                  const IpAddress& address) const override {
    if (!authority_) {
      co_return;
    }
    const std::string actor = "server: " + runtime.server_name;
    const auto now = static_cast<std::int64_t>(unix_now().value_or(0));
    auto job = [database = database_, resolved = resolved_, address, actor,
                now]() -> std::expected<std::optional<std::size_t>, AccountStoreError> {
      const auto rules = load_access_control_rules(database);
      if (!rules) {
        return std::nullopt;
      }
      return store_reflected_bans(database, *rules, address, resolved, actor, now);
    };
    auto stored = co_await authority_->run_blocking(std::move(job));
    if (!stored || !*stored) {
      DiagnosticLine("KESTRUM_ACCESS_BAN_REFLECT_DEGRADED rules-unavailable").emit();
      co_return;
    }
    for (std::size_t i = 0; i < **stored; ++i) {
      co_await announce_reflected_ban(runtime, address);
    }
  }

private:
  std::shared_ptr<const LoginAuthority> authority_;
  Database database_;
  ResolvedAddressLookup resolved_;
};

// What step 8 found out about the nickname.
struct NickResolution {
  std::vector<SessionSnapshot> local_terminals; // committed terminals here
  bool local = false;                           // a slot here (reserved or committed)
  bool remote = false;                          // online on a linked server, not here
  bool guild_owned = false;
  std::optional<std::expected<SessionHandle, SessionRegistryError>>
      reservation; // none: not attempted

  [[nodiscard]] bool online() const noexcept { return local || remote; }
};

} // namespace login_admission_detail

using login_admission_detail::NickResolution;
using login_admission_detail::StoredLoginAccessRules;

namespace {

// ---- Names ---------------------------------------------------------------------------------

std::optional<std::string> decode_login_text(std::string_view bytes, bool utf8) {
  if (auto text = protocol::decode_session_text(utf8, bytes)) {
    return text;
  }
  return protocol::decode_session_text(false, bytes);
}

// ---- Nickname resolution -------------------------------------------------------------------

using Reservation = std::expected<SessionHandle, SessionRegistryError>;

// Admission's own look-up, guild question and reservation (step 8).
NickResolution resolve_nick(const SessionRuntime& runtime, const LoginFlow& flow,
                            const std::string& key) {
  NickResolution found;
  SessionRegistry& registry = *runtime.registry;
  // One read: the name taken here and its terminals must be seen at the same moment, or
  // a holder whose session ends in between would leave a taken name with no terminal to
  // wait for, and a client that closed and logged in again would be refused.
  std::optional<std::vector<SessionSnapshot>> holders = registry.name_holders(key);
  found.local = holders.has_value();
  if (holders) {
    found.local_terminals = std::move(*holders);
  } else if (runtime.user_directory) {
    found.remote =
        runtime.user_directory->find_user_presence(flow.nick).kind == UserPresence::Kind::Remote;
  }
  if (found.online()) {
    return found;
  }
  found.guild_owned = runtime.guild && runtime.guild->owns_nick(key);
  if (found.guild_owned) {
    return found;
  }
  const std::uint64_t terminal =
      runtime.user_directory ? runtime.user_directory->terminal_high_mark(flow.nick) : 0;
  found.reservation = registry.reserve(key, flow.request->session_id, terminal);
  return found;
}

Reservation reserve_further_terminal(const SessionRuntime& runtime, const LoginFlow& flow,
                                     const std::string& key) {
  const std::uint64_t terminal =
      runtime.user_directory ? runtime.user_directory->terminal_high_mark(flow.nick) : 0;
  return runtime.registry->reserve_additional_terminal(key, flow.request->session_id, terminal);
}

// Takes a reservation into the flow's guard; answers the error of a refused one.
std::optional<SessionRegistryError> take_reservation(const SessionRuntime& runtime, LoginFlow& flow,
                                                     Reservation reservation) {
  if (!reservation) {
    return reservation.error();
  }
  flow.reservation = NicknameReservation(runtime.registry, *reservation);
  return std::nullopt;
}

GhostReclaimLogin reclaim_login_of(const SessionRuntime& runtime, const LoginFlow& flow) {
  const LoginRequest& request = *flow.request;
  GhostReclaimLogin login;
  login.password = std::string(request.message.password);
  login.address = flow.address;
  login.peer_port = request.peer_address.port();
  login.local_port = request.local_address ? request.local_address->port() : 0;
  login.deadline = request.login_deadline;
  login.connection = request.login_outcome_sender.connection_watch();
  // The reclaim accepts the login-by-key answer wherever the credential check does.
  if (runtime.login_authority) {
    login.tarnid = runtime.login_authority->tarnid_verifier();
  }
  return login;
}

// Waits for the holder of the name when its client has gone (login/holders/departing_holder.hpp);
// once it has left, `reserve_again` looks the name up and reserves it as a first terminal.
boost::asio::awaitable<HolderDeparture>
reserve_after_departing_holder(const SessionRuntime& runtime, const LoginFlow& flow,
                               const GhostReclaimLogin& login,
                               const std::function<void()>& reserve_again) {
  const HolderDeparture departure = co_await await_departing_holder(runtime, flow.nick, login);
  if (departure == HolderDeparture::Left) {
    reserve_again();
  }
  co_return departure;
}

// ---- Refusals --------------------------------------------------------------------------------

// The duplicate refusal: reason, endpoint line, text 75 with code 4.
EventCompletion refuse_duplicate(const SessionRuntime& runtime, LoginFlow& flow) {
  flow.trace.set_reason(LoginAbortReason::Duplicate);
  login_endpoint_line(flow.trace, *flow.request, "duplicate").emit();
  return refuse_login(runtime, *flow.request, ProtocolTextKey::DUPLICATE_USERNAME_REJECTION, {},
                      LoginRefusal::DuplicateUsername);
}

EventCompletion refuse_server_full(const SessionRuntime& runtime, LoginFlow& flow) {
  flow.trace.set_reason(LoginAbortReason::ServerFull);
  const std::string count = fmt::format_int(flow.live_sessions).str();
  const std::array<TextArg, 1> arguments{TextArg{"local_users", count}};
  return refuse_login(runtime, *flow.request, ProtocolTextKey::NEW_LOGIN_RATE_LIMIT, arguments,
                      LoginRefusal::Infrastructure);
}

AdmissionResult ended(LoginFlow& flow, EventCompletion completion) {
  flow.completion = completion;
  return AdmissionResult{AdmissionResult::Kind::Ended, std::nullopt};
}

AdmissionResult aborted(LoginFlow& flow, LoginAbortStage stage, std::string_view cause,
                        std::optional<LoginRefusal> finished_code) {
  flow.trace.abort(stage, cause);
  flow.reservation.release();
  return ended(flow, finished_code ? finish_login(*flow.request, *finished_code)
                                   : EventCompletion::RuntimeFailure);
}

// Tells the operators of each removed ban, as expire_bans_at_login does, or writes the
// line of a failed removal.
void announce_expired_bans(const SessionRuntime& runtime,
                           const std::expected<std::vector<BanRecord>, AccountStoreError>& removed,
                           std::int64_t now) {
  if (!removed) {
    DiagnosticLine("OPENNAP_BAN_EXPIRY_DEGRADED persistence").emit();
    return;
  }
  for (const BanRecord& ban : *removed) {
    BanExpiryNotice notice = ban_expiry_notice(runtime.language, runtime.server_name, ban, now);
    (void)operator_notice_privileged_target(runtime, notice.category, notice.text,
                                            std::move(notice.fields));
  }
}

bool contains_port(const std::optional<std::vector<std::uint16_t>>& ports, std::uint16_t port) {
  return ports && std::find(ports->begin(), ports->end(), port) != ports->end();
}

} // namespace

std::shared_ptr<const LoginAccessRules>
stored_login_access_rules(std::shared_ptr<const LoginAuthority> authority, Database database,
                          ResolvedAddressLookup resolved) {
  return std::make_shared<StoredLoginAccessRules>(std::move(authority), std::move(database),
                                                  std::move(resolved));
}

bool is_acceptable_client_string(std::string_view client) {
  std::size_t begin = 0;
  std::size_t end = client.size();
  while (begin < end && static_cast<unsigned char>(client[begin]) < 33) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(client[end - 1]) < 33) {
    --end;
  }
  const std::string_view trimmed = client.substr(begin, end - begin);
  if (trimmed.size() < 3 || encoding::ascii_iequals(trimmed, "console")) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::optional<char32_t> c = encoding::next_code_point(trimmed, pos);
    if (!c || encoding::is_control_code_point(*c)) {
      return false;
    }
  }
  return true;
}

std::string readable_login_name(std::string_view bytes, bool utf8) {
  if (std::optional<std::string> decoded = decode_login_text(bytes, utf8)) {
    return std::move(*decoded);
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
  const std::string lossy = protocol::decode_session_text_lossy(utf8, bytes);
  std::string shown;
  shown.reserve(lossy.size());
  for (std::size_t at = 0; at < lossy.size();) {
    if (std::string_view(lossy).substr(at, kReplacement.size()) == kReplacement) {
      shown.push_back('?');
      at += kReplacement.size();
    } else {
      shown.push_back(lossy[at]);
      ++at;
    }
  }
  return shown;
}

namespace {

// The login-error frame (type 0) of `text`, strictly in the session's code page.
std::optional<std::string> login_error_frame(const std::string& text, bool utf8,
                                             std::size_t max_payload) {
  auto encoded = protocol::encode_session_text_strict(utf8, text);
  if (!encoded) {
    return std::nullopt;
  }
  auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::LoginError), *encoded,
                                      max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::string(frame->view());
}

} // namespace

std::optional<std::string> unusable_login_name_frame(std::string_view nick_bytes, bool utf8,
                                                     ProtocolLanguage language,
                                                     std::size_t max_payload) {
  const std::string name = readable_login_name(nick_bytes, utf8);
  const std::array<TextArg, 1> arguments{TextArg{"username", name}};
  return login_error_frame(
      render_protocol_text(ProtocolTextKey::UNUSABLE_USERNAME_LOGIN_REJECTION, language, arguments),
      utf8, max_payload);
}

std::optional<std::string> invalid_client_login_frame(bool utf8, ProtocolLanguage language,
                                                      std::size_t max_payload) {
  return login_error_frame(render_protocol_text(ProtocolTextKey::INVALID_SOFTWARE, language, {}),
                           utf8, max_payload);
}

std::expected<ValidatedLoginNames, LoginDecision>
validate_login_names(std::string_view nick_bytes, std::string_view client_bytes, bool utf8,
                     std::span<const ClientBlockRule> rules, bool two_byte_names,
                     ProtocolLanguage language) {
  const LoginDecision invalid_nick{LoginDecision::Rejected{LoginRefusal::InvalidLogin}};
  std::optional<std::string> nick = decode_login_text(nick_bytes, utf8);
  if (!nick) {
    // Refused like any other name the rule cannot take, and told so, with what could
    // be read of the name.
    return std::unexpected(
        LoginDecision{LoginDecision::UnusableName{readable_login_name(nick_bytes, utf8)}});
  }
  std::optional<std::string> client = decode_login_text(client_bytes, utf8);
  if (!client) {
    // Told, as an unreadable nickname is: the client learns that its software text is
    // what keeps it out.
    return std::unexpected(LoginDecision{LoginDecision::InvalidClient{.unreadable = true}});
  }
  auto refusal = check_client_block_rules(rules, client_bytes, utf8, language);
  if (!refusal) {
    return std::unexpected(invalid_nick);
  }
  std::optional<ClientBlockMatch> block_match;
  if (*refusal) {
    block_match = ClientBlockMatch{
        std::move((*refusal)->reason),
        std::string(render_protocol_text(ProtocolTextKey::CLIENT_BLOCK_FALLBACK, language, {}))};
  }
  if (!validate_user_name(*nick, two_byte_names)) {
    if (block_match) {
      return std::unexpected(LoginDecision{LoginDecision::ClientBlocked{std::move(*block_match)}});
    }
    return std::unexpected(LoginDecision{LoginDecision::UnusableName{std::move(*nick)}});
  }
  if (!is_acceptable_client_string(*client)) {
    return std::unexpected(LoginDecision{LoginDecision::InvalidClient{}});
  }
  return ValidatedLoginNames{std::move(*nick), std::move(*client), std::move(block_match)};
}

bool replaces_terminal(std::span<const SessionSnapshot> terminals, const IpAddress& address,
                       bool multi_login) {
  const std::size_t looked_at = (multi_login || terminals.size() == 1)
                                    ? terminals.size()
                                    : std::min<std::size_t>(1, terminals.size());
  for (std::size_t i = 0; i < looked_at; ++i) {
    const SessionSnapshot& terminal = terminals[i];
    if (terminal.identity.level != UserLevel::Console && terminal.address == address) {
      return true;
    }
  }
  return false;
}

namespace {

// What the admission carries from the name's look-up (step 8) to its verdicts (step 11).
struct NickAdmission {
  std::string key;
  NickResolution found;
  bool reservation_attempted = false;
  std::optional<SessionRegistryError> reservation_error;
  bool linked_reserved = false;
  bool duplicate = false;
};

// Steps 1 to 8, none of which waits: true when they end the admission with `answer`. A
// function of its own, so that what these steps hold takes no room in the admission's
// frame, which lives on while the account read waits.
bool admit_names_and_reserve(const SessionRuntime& runtime, LoginFlow& flow, NickAdmission& nick,
                             AdmissionResult& answer) {
  const LoginRequest& request = *flow.request;

  // 1. The service refuses logins altogether.
  if (runtime.login_refused && runtime.login_refused->load()) {
    answer = ended(flow, finish_login(request, LoginRefusal::Infrastructure));
    return true;
  }

  // 2. Bans that have run out are lifted before anything looks at bans: in the account
  // read of step 12, ahead of the credential check, the first step that compares the
  // login with the ban list.

  // 3. Names.
  const bool two_byte = runtime.allow_two_byte_username && runtime.allow_two_byte_username->load();
  auto names =
      validate_login_names(request.message.nick, request.message.client_info, request.utf8,
                           request.settings.client_block_rules, two_byte, runtime.language);
  if (!names) {
    answer = AdmissionResult{AdmissionResult::Kind::Decided, std::move(names.error())};
    return true;
  }
  flow.nick = std::move(names->nick);
  flow.client = std::move(names->client);
  flow.block_match = std::move(names->block_match);

  // 4. and 5. The port policy.
  if (contains_port(request.settings.refused_data_ports, request.message.port)) {
    flow.trace.set_reason(LoginAbortReason::Port);
    const std::string port = fmt::format_int(request.message.port).str();
    const std::array<TextArg, 1> arguments{TextArg{"data_port", port}};
    answer = ended(flow, refuse_login(runtime, request, ProtocolTextKey::BLOCKED_TRANSFER_PORT,
                                      arguments, LoginRefusal::InvalidLogin,
                                      LoginTextFallback::GenericText));
    return true;
  }
  if (request.local_address &&
      contains_port(request.settings.refused_connecting_ports, request.local_address->port())) {
    flow.trace.set_reason(LoginAbortReason::Port);
    answer = ended(flow, refuse_login(runtime, request, ProtocolTextKey::TRAP_PORT, {},
                                      LoginRefusal::InvalidLogin, LoginTextFallback::GenericText));
    return true;
  }

  // 6. The console user's name is always taken.
  if (encoding::unicode_lowercase(flow.nick) ==
      encoding::unicode_lowercase(runtime.console_username.read())) {
    answer = ended(flow, refuse_duplicate(runtime, flow));
    return true;
  }

  if (!runtime.registry) {
    answer = aborted(flow, LoginAbortStage::LocalUserCount, "unavailable", std::nullopt);
    return true;
  }
  SessionRegistry& registry = *runtime.registry;
  nick.key = nick_key(flow.nick);
  flow.multi_login = runtime.multi_login_enabled && runtime.multi_login_enabled->load();

  // 7. Capacity; a user reconnecting from the address of its live terminal passes.
  flow.live_sessions = registry.session_count();
  if (runtime.session_limit) {
    flow.session_limit = runtime.session_limit->load();
  }
  if (flow.session_limit && flow.live_sessions >= *flow.session_limit) {
    flow.capacity_reached = true;
    const std::vector<SessionSnapshot> terminals = registry.snapshots_by_username(nick.key);
    flow.replaces_terminal = replaces_terminal(terminals, flow.address, flow.multi_login);
    if (!flow.replaces_terminal) {
      answer = ended(flow, refuse_server_full(runtime, flow));
      return true;
    }
  }

  // 8. Duplicate check and reservation.
  nick.found = resolve_nick(runtime, flow, nick.key);
  nick.reservation_attempted = nick.found.reservation.has_value();
  if (nick.found.reservation) {
    nick.reservation_error = take_reservation(runtime, flow, std::move(*nick.found.reservation));
  }
  return false;
}

// Steps 9 and 10, for a name that is online here or on a linked server: a further
// terminal, a reclaim of a stale holder, or the wait for a departing one; true when they
// end the admission (`flow.completion` set). A coroutine of its own, made only for such a
// name: a login with a free name keeps none of its state.
boost::asio::awaitable<bool> admit_held_nick(const SessionRuntime& runtime, LoginFlow& flow,
                                             NickAdmission& nick) {
  NickResolution& found = nick.found;
  const std::string& key = nick.key;

  // 9. A nick held on a linked server by a registered account: a further terminal.
  if (found.remote && flow.multi_login && runtime.login_authority) {
    const std::optional<UserLevel> remote_level =
        runtime.user_directory ? runtime.user_directory->remote_user_level(flow.nick)
                               : std::nullopt;
    if (remote_level != UserLevel::Console) {
      auto account = co_await runtime.login_authority->lookup_account(flow.nick);
      if (!account) {
        DiagnosticLine("KESTRUM_MULTI_LOGIN_DEGRADED")
            .field("error_id", "linked-account-lookup")
            .emit();
      } else if (*account && (*account)->level != UserLevel::Console) {
        nick.reservation_attempted = true;
        nick.reservation_error =
            take_reservation(runtime, flow, reserve_further_terminal(runtime, flow, key));
        nick.linked_reserved = !nick.reservation_error;
      }
    }
  }

  // 10. The nickname is online: a duplicate, unless a stale holder is reclaimed.
  if (found.online() && !nick.linked_reserved) {
    const GhostReclaimLogin login = reclaim_login_of(runtime, flow);
    const bool committed_here = !found.local_terminals.empty();
    std::function<void()> reserve_again = [&] {
      found = resolve_nick(runtime, flow, key);
      nick.reservation_attempted = found.reservation.has_value();
      nick.reservation_error.reset();
      if (found.reservation) {
        nick.reservation_error = take_reservation(runtime, flow, std::move(*found.reservation));
      }
    };
    if (!flow.multi_login && committed_here && found.local_terminals.size() > 1) {
      nick.duplicate = true;
    } else if (flow.multi_login && committed_here &&
               found.local_terminals.front().identity.level != UserLevel::Console) {
      const MultiLoginTerminalCheck check =
          co_await multi_login_terminal_check(runtime, nullptr, flow.nick, login);
      if (check.new_connection_closed) {
        flow.trace.set_reason(LoginAbortReason::DisconnectedDuringLogin);
        (void)ended(flow, EventCompletion::RuntimeFailure);
        co_return true;
      }
      flow.nickname_reclaimed = check.reclaimed;
      nick.reservation_attempted = true;
      nick.reservation_error =
          take_reservation(runtime, flow, reserve_further_terminal(runtime, flow, key));
      // A holder without an account admits no further terminal; when its own client has
      // gone, the name is free once its session has left.
      if (nick.reservation_error == SessionRegistryError::UsernameUnavailable) {
        const HolderDeparture departure =
            co_await reserve_after_departing_holder(runtime, flow, login, reserve_again);
        if (departure == HolderDeparture::NewConnectionClosed) {
          flow.trace.set_reason(LoginAbortReason::DisconnectedDuringLogin);
          (void)ended(flow, EventCompletion::RuntimeFailure);
          co_return true;
        }
        // The look-up ran again: a name taken meanwhile is a duplicate.
        nick.duplicate = departure == HolderDeparture::Left && found.online();
      }
    } else {
      const AdmissionReclaim reclaim =
          co_await reclaim_ghost_for_admission(runtime, nullptr, flow.nick, login, reserve_again);
      switch (reclaim) {
      case AdmissionReclaim::NewConnectionClosed:
        flow.trace.set_reason(LoginAbortReason::DisconnectedDuringLogin);
        (void)ended(flow, EventCompletion::RuntimeFailure);
        co_return true;
      case AdmissionReclaim::Reclaimed:
        flow.nickname_reclaimed = true;
        // The look-up ran again: a name taken meanwhile is a duplicate.
        nick.duplicate = found.online();
        break;
      case AdmissionReclaim::NotApplicable:
      case AdmissionReclaim::Declined: {
        const HolderDeparture departure =
            committed_here
                ? co_await reserve_after_departing_holder(runtime, flow, login, reserve_again)
                : HolderDeparture::Stays;
        if (departure == HolderDeparture::NewConnectionClosed) {
          flow.trace.set_reason(LoginAbortReason::DisconnectedDuringLogin);
          (void)ended(flow, EventCompletion::RuntimeFailure);
          co_return true;
        }
        nick.duplicate = departure == HolderDeparture::Stays || found.online();
        break;
      }
      }
    }
  }
  co_return false;
}

// Step 11's verdicts after the duplicate's (which first tells the holder, a wait): true
// when they end the admission (`flow.completion` set).
bool reservation_refused(const SessionRuntime& runtime, LoginFlow& flow,
                         const NickAdmission& nick) {
  if (flow.guild_owned || (nick.reservation_error &&
                           *nick.reservation_error == SessionRegistryError::UsernameUnavailable)) {
    (void)ended(flow, refuse_duplicate(runtime, flow));
    return true;
  }
  if (nick.reservation_error) {
    (void)aborted(flow, LoginAbortStage::Reservation, error_text(*nick.reservation_error),
                  LoginRefusal::Infrastructure);
    return true;
  }
  if (!nick.reservation_attempted || !flow.reservation.held()) {
    (void)aborted(flow, LoginAbortStage::Reservation, "missing", std::nullopt);
    return true;
  }
  return false;
}

// Step 12's answer taken into the flow: the expired bans announced, the ban and the
// account kept (`registered` says whether there is one), the access rules' read handed on
// in `access_read`. True when it ends the admission (`flow.completion` set).
bool
take_account_read(const SessionRuntime& runtime, LoginFlow& flow,
                  std::expected<AccountAtLogin, LoginAuthorityError>& read, std::int64_t now,
                  std::optional<LoginAccessRules::PoolRead>& access_read, bool& registered) {
  if (!read) {
    // The job did not run: neither the bans nor the account were read.
    DiagnosticLine("OPENNAP_BAN_EXPIRY_DEGRADED persistence").emit();
    (void)aborted(flow, LoginAbortStage::AccountLookup, protocol::error_text(read.error()),
                  LoginRefusal::Infrastructure);
    return true;
  }
  announce_expired_bans(runtime, read->expired_bans, now);
  access_read = std::move(read->access);
  flow.unregistered_ban = std::move(read->unregistered_ban);
  if (!read->account) {
    (void)aborted(flow, LoginAbortStage::AccountLookup,
                  protocol::error_text(LoginAuthorityError::Storage), LoginRefusal::Infrastructure);
    return true;
  }
  registered = read->account->has_value();
  if (registered) {
    flow.level = (*read->account)->level;
    flow.account = std::move(**read->account);
  }
  return false;
}

// Steps 13 and 14: the per-address limit and the new-login rate.
void check_connection_limits(const SessionRuntime& runtime, LoginFlow& flow) {
  const ConnectionLimits limits = runtime.connection_limits.load();
  const bool above_user = outranks(flow.level, UserLevel::User);
  if (!above_user && !flow.friend_account && limits.max_connections_per_ip != 0 &&
      !is_local_network_address(flow.address)) {
    flow.over_address_limit =
        runtime.registry->connection_limit_reached(flow.address, limits.max_connections_per_ip);
  }
  if (limits.max_new_logins_per_minute != 0 && !flow.friend_account && !above_user) {
    flow.new_login_rate_reached =
        runtime.registry->login_rate_limit_reached(limits.max_new_logins_per_minute);
  }
  flow.reconnect_cooldown_on = limits.reconnect_cooldown_enabled && !flow.nickname_reclaimed;
}

// An answer of steps 1 to 8, given back as the admission's.
boost::asio::awaitable<AdmissionResult> admission_answer(AdmissionResult answer) {
  co_return answer;
}

// Steps 9 to 16 of a login whose name steps 1 to 8 reserved. The steps that do not wait
// are functions of their own (above): this frame lives while the login waits for its
// account read, thousands of them at once in a burst, and holds only what is carried
// across the waits.
boost::asio::awaitable<AdmissionResult>
admit_reserved_login(const SessionRuntime& runtime, LoginFlow& flow, NickAdmission nick) {
  // 9. and 10.
  if (nick.found.online() && co_await admit_held_nick(runtime, flow, nick)) {
    co_return AdmissionResult{AdmissionResult::Kind::Ended, std::nullopt};
  }
  flow.guild_owned = nick.found.guild_owned;

  // 11. Verdicts.
  if (flow.capacity_reached && !flow.nickname_reclaimed) {
    flow.reservation.release();
    co_return ended(flow, refuse_server_full(runtime, flow));
  }
  if (nick.duplicate) {
    flow.trace.set_reason(LoginAbortReason::Duplicate);
    login_endpoint_line(flow.trace, *flow.request, "duplicate").emit();
    co_await notify_nickname_holder(runtime, flow.nick, flow.client, flow.address);
    flow.reservation.release();
    co_return ended(flow, refuse_login(runtime, *flow.request,
                                       ProtocolTextKey::DUPLICATE_USERNAME_REJECTION, {},
                                       LoginRefusal::DuplicateUsername));
  }
  if (reservation_refused(runtime, flow, nick)) {
    co_return AdmissionResult{AdmissionResult::Kind::Ended, std::nullopt};
  }
  // The name's state is carried no further.
  nick = NickAdmission{};

  // 12. The expired bans (step 2), the account, and whether it is a friend's; the access
  // rules (step 15) are read in the same job.
  std::optional<LoginAccessRules::PoolRead> access_read;
  if (runtime.login_authority) {
    const auto now = static_cast<std::int64_t>(unix_now().value_or(0));
    // A common password is password work: such a check keeps its own job.
    const bool read_ban = !flow.request->settings.common_password;
    // A named local: g++ 12 can destroy a temporary of the co_await expression twice.
    AccountReadRequest question{now, flow.nick, runtime.access_rules, flow.address, read_ban};
    auto read = co_await read_account_in_loop_batch(runtime.login_authority, std::move(question));
    bool registered = false;
    if (take_account_read(runtime, flow, read, now, access_read, registered)) {
      co_return AdmissionResult{AdmissionResult::Kind::Ended, std::nullopt};
    }
    if (registered) {
      auto friend_mark = co_await runtime.login_authority->is_friend_account(flow.account->id);
      if (!friend_mark) {
        co_return aborted(flow, LoginAbortStage::FriendLookup,
                          protocol::error_text(friend_mark.error()), LoginRefusal::Infrastructure);
      }
      flow.friend_account = *friend_mark;
    }
  }

  // 13. and 14.
  check_connection_limits(runtime, flow);

  // 15. Access rules; an access ban is reflected before the decision.
  if (runtime.access_rules) {
    if (access_read) {
      flow.access = access_verdict_or_denial(access_read->verdict);
    } else {
      flow.access = co_await runtime.access_rules->evaluate(flow.address);
    }
    if (flow.access.reflect_ban) {
      co_await runtime.access_rules->reflect_access_ban(runtime, flow.address);
      // The ban read with the account is older than the ban just written: the check
      // reads the bans again.
      flow.unregistered_ban.reset();
    }
  }

  // 16. The address mapping for activation.
  flow.address_mapping = local2global_decision(
      Local2GlobalSettings::from_word(runtime.local_to_global ? runtime.local_to_global->load()
                                                              : 0),
      runtime.detected_external_ipv4 ? runtime.detected_external_ipv4->load() : 0, flow.address,
      user_level_number(flow.level));

  co_return AdmissionResult{AdmissionResult::Kind::Admitted, std::nullopt};
}

} // namespace

// Not a coroutine: steps 1 to 8 do not wait, and a login they end makes only the small
// frame of its answer.
boost::asio::awaitable<AdmissionResult> admit_login(const SessionRuntime& runtime,
                                                    LoginFlow& flow) {
  NickAdmission nick;
  AdmissionResult answer;
  if (admit_names_and_reserve(runtime, flow, nick, answer)) {
    return admission_answer(std::move(answer));
  }
  return admit_reserved_login(runtime, flow, std::move(nick));
}

} // namespace kestrum
