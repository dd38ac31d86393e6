/*
 * Registers an account in one of two ways: with a password given in the request, or from the
 * credential and profile of a user who is online now. register_user_account checks the request,
 * fills one RegisterAccountRequest in either branch, confirms the requester again and stores the
 * record. The registry, the operators and the linked servers hear of it only after the store has
 * succeeded, and a failure in those later steps does not undo the account. RegistrationReplies
 * builds the refusals, while RegistrationPasswords looks after the secrets.
 */
#include "login/account_commands/account_registration_command.hpp"

#include <utility>
#include <variant>

#include "accounts/login_auth.hpp"
#include "accounts/session_checks.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "login/account_commands/account_name_checks.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/channels/chat_command.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/users/targeted_command.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// 2000-01-01 05:00:00 UTC: the last visit of an account registered with a password.
constexpr std::uint64_t kRegisteredWithPasswordLastSeen = 946702800;

// Wipes the request's password and the credential built from it on every way out.
class RegistrationPasswords {
public:
  // Keeps a reference, so the request must outlive this object. As a local of
  // register_user_account it is destroyed before the coroutine's parameters, which meets that.
  explicit RegistrationPasswords(RegisterRequest& request) noexcept : request_(request) {}
  RegistrationPasswords(const RegistrationPasswords&) = delete;
  RegistrationPasswords& operator=(const RegistrationPasswords&) = delete;
  ~RegistrationPasswords() {
    if (request_.arguments && request_.arguments->password) {
      wipe_secret(*request_.arguments->password);
    }
    wipe_secret(credential);
  }
  // Empty until one of the two branches of register_user_account fills it.
  std::string credential;

private:
  RegisterRequest& request_;
};

// The first octet in the lowest byte, as accounts store it.
std::uint64_t stored_ipv4(const std::optional<Ipv4Octets>& address) {
  // An absent address is stored as 0.
  if (!address) {
    return 0;
  }
  // Octets 1, 2, 3 and 4 give 1 + 512 + 196608 + 67108864 = 67305985. Each octet is widened before
  // its shift, because 128 or more shifted by 24 as a 32-bit int would run into the sign bit.
  return static_cast<std::uint64_t>((*address)[0]) | static_cast<std::uint64_t>((*address)[1]) << 8 |
         static_cast<std::uint64_t>((*address)[2]) << 16 |
         static_cast<std::uint64_t>((*address)[3]) << 24;
}

// Builds the refusals of one request. Each carries kRegisterRefused, but a frame is added only
// when the requester is a session found in the registry with its error notices on; otherwise the
// code goes back alone. It refers to the runtime and the request, which must both outlive it.
class RegistrationReplies {
public:
  RegistrationReplies(const SessionRuntime& runtime, const RegisterRequest& request)
      : runtime_(runtime), request_(request) {
    // Read once at construction, so a change of the setting while the request runs does not affect
    // its replies.
    if (request.requester && runtime.registry) {
      const SessionSummary summary = runtime.registry->session_summary(*request.requester);
      on_ = summary.found() && !summary.error_notice_off;
    }
  }

  // `text` is already in the requester's code page.
  [[nodiscard]] RegisterResult refuse(const std::string& text) const {
    RegisterResult result{{}, kRegisterRefused};
    if (on_) {
      // The reply sender takes precedence over the reply route.
      const std::optional<NoticeTarget>& route =
          request_.reply_sender ? request_.reply_sender : request_.reply_route;
      // A frame that cannot be encoded is left out, and the refusal code still goes back.
      if (auto frame = encode_notice_frame(runtime_.max_payload, route, text, request_.utf8)) {
        result.frames.push_back(std::move(*frame));
      }
    }
    return result;
  }
  [[nodiscard]] RegisterResult wrong_arguments() const {
    // The looked-up text is not in the requester's code page yet, so it is encoded here to meet
    // what refuse expects.
    return refuse(protocol::encode_session_text(
        request_.utf8,
        lookup_protocol_text(ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, runtime_.language).text()));
  }
  [[nodiscard]] RegisterResult permission_denied() const {
    return refuse(render_permission_denied_payload(runtime_.language, request_.utf8));
  }
  [[nodiscard]] RegisterResult not_online(std::string_view name) const {
    const PayloadWrap wrap = offline_user_wrap(runtime_.language);
    return refuse(protocol::encode_session_text(request_.utf8,
                                                wrap.prefix + std::string(name) + wrap.suffix));
  }
  // Also decides whether a finished registration gets its confirmation frame.
  [[nodiscard]] bool on() const noexcept { return on_; }

private:
  const SessionRuntime& runtime_;
  const RegisterRequest& request_;
  bool on_ = false;
};

// What the online user's session gives the account.
struct OnlineRegistration {
  SessionHandle handle;
  UserLevel level = UserLevel::User;
  RegisterAccountRequest account;
};

} // namespace

// Combines a stored mode mask with the live flags of a session. The flags win for the bits in
// kRebuilt, and the other bits of mask pass through unchanged.
std::uint64_t compose_user_mode_bits(std::uint64_t mask, const SessionAccountView& view,
                                     bool whois_off) {
  // Has to name the same bits as the flags table below. A bit missing here would stay set after
  // its flag went off, and a bit missing there would be lost from every result.
  constexpr std::uint64_t kRebuilt = kMuzzledStateBit | protocol::kUserModeError |
                                     kCloakedStateBit | protocol::kUserModeKill |
                                     protocol::kUserModeLevel | protocol::kUserModeCloak |
                                     protocol::kUserModeWhois | protocol::kUserModeMfriend;
  const SessionIdentity& id = view.identity;
  // Clearing comes first, so that a flag that is off removes its bit. With kUserModeKill set in
  // mask and kill_notice_off false, the result lacks that bit.
  std::uint64_t bits = mask & ~kRebuilt;
  const std::pair<bool, std::uint64_t> flags[] = {
      {id.muzzled, kMuzzledStateBit},
      {id.error_notice_off, protocol::kUserModeError},
      {id.level_notice_off, protocol::kUserModeLevel},
      {id.kill_notice_off, protocol::kUserModeKill},
      {id.cloak_notice_off, protocol::kUserModeCloak},
      {id.friend_notice_off, protocol::kUserModeMfriend},
      {id.cloaked, kCloakedStateBit},
      {whois_off, protocol::kUserModeWhois},
  };
  for (const auto& [on, bit] : flags) {
    if (on) {
      bits |= bit;
    }
  }
  return bits;
}

boost::asio::awaitable<RegisterResult>
register_user_account(const SessionRuntime& runtime, HandlerSlotScope* slot,
                      RegisterRequest request) {
  RegistrationPasswords secrets(request);
  const RegistrationReplies replies(runtime, request);
  if (!request.arguments) {
    co_return replies.wrong_arguments();
  }
  const RegisterArguments& arguments = *request.arguments;
  // A request with a reply sender passes without the moderator test. In the password branch the
  // requester still has to outrank the new level.
  if (!request.reply_sender &&
      !is_moderator_or_above(request.requester_level)) {
    co_return replies.permission_denied();
  }
  // The decoded name serves the checks and lookups, while arguments.username stays in the
  // requester's code page.
  const std::optional<std::string> username =
      protocol::decode_session_text(request.utf8, arguments.username);
  if (!username) {
    co_return replies.wrong_arguments();
  }
  if (arguments.password && !arguments.password->empty() &&
      (!password_meets_minimum_length(runtime.password_minimum_length->load(), *arguments.password,
                                      request.utf8) ||
       !password_acceptable(runtime, *arguments.password, *username, request.utf8))) {
    co_return replies.wrong_arguments();
  }
  // An unreadable clock counts as 0. The value is used only as the last visit of an account made
  // from an online user.
  const std::uint64_t now = unix_now().value_or(0);
  // Failures on the server's side, here and further down, return a default result without a
  // refusal text.
  if (!runtime.login_authority || !runtime.registry) {
    co_return RegisterResult{};
  }
  const LoginAuthority& authority = *runtime.login_authority;

  RegisterAccountRequest record;
  record.username = *username;
  record.created_by = request.actor;
  record.last_set_by = request.actor;
  std::optional<SessionHandle> projected; // the local terminal that becomes registered

  if (arguments.password) {
    // A missing level word becomes "1" and takes the same path through the parser and the rank
    // test as a typed one.
    const std::string word = arguments.level_word.value_or("1");
    const int parsed = protocol::parse_user_level(word);
    // A negative value is the parser's sign of failure. A word that cannot be decoded is shown as
    // empty text in the refusal.
    if (parsed < 0) {
      co_return replies.refuse(render_invalid_user_level(
          runtime.language, protocol::decode_session_text(request.utf8, word).value_or(""),
          request.utf8));
    }
    const auto level = static_cast<UserLevel>(parsed);
    // Tested before the name and the account, so a requester without the rank is not told whether
    // the account exists.
    if (level == UserLevel::Leech ||
        !outranks(request.requester_level, level)) {
      co_return replies.permission_denied();
    }
    if (!user_name_valid_here(runtime, *username) || check_nick_allowed(runtime, *username)) {
      co_return replies.refuse(render_invalid_user_name(runtime.language, *username, request.utf8));
    }
    const auto existing = co_await authority.lookup_account(*username);
    // A failed lookup ends without a text. It must not be taken for a free name, which is an
    // engaged result with no account in it.
    if (!existing) {
      co_return RegisterResult{};
    }
    if (*existing) {
      co_return replies.refuse(render_register_exists(runtime.language, *username, request.utf8));
    }
    // The legacy encoding is made from the password's CP932 form, as logins compare it.
    const std::string cp932 = cp932_password_form(*arguments.password);
    secrets.credential = encode_legacy_password(cp932);
    record.level = level;
    // Tells which form the credential has: true for the legacy encoding, made here or received
    // over a link, and false for the login secret of a local session.
    record.rozuzudo_encoded = true;
    record.last_seen = kRegisteredWithPasswordLastSeen;
  } else {
    // The lookup also says where the user is. A local user is then read from the registry, one
    // behind a link from the network directory.
    const std::optional<OnlineUser> online = find_online_user(user_egress_of(runtime), *username);
    if (!online) {
      co_return replies.not_online(arguments.username);
    }
    const auto* local = std::get_if<LocalUserLocation>(&online->user.location);
    std::optional<SessionAccountView> view;
    std::optional<NetworkUserView> entry;
    if (local != nullptr) {
      view = runtime.registry->session_account_view(local->handle);
      // The session may have ended since the lookup above; nothing is registered then.
      if (!view) {
        co_return RegisterResult{};
      }
    } else {
      // A user behind a link: the entry must still be the one the lookup found, and
      // its server must have published a password to keep.
      const auto& remote = std::get<RemoteUserLocation>(online->user.location);
      if (runtime.user_directory) {
        entry = runtime.user_directory->lookup_network_user(*username);
      }
      if (!entry || entry->link_id != remote.link_id || entry->link_slot != remote.link_slot ||
          entry->legacy_password.empty()) {
        co_return RegisterResult{};
      }
    }
    const auto existing = co_await authority.lookup_account(*username);
    if (!existing || *existing) {
      // The login secret still sits in view, which RegistrationPasswords does not cover, so it is
      // wiped by hand before either return.
      if (view) {
        wipe_secret(view->login_secret);
      }
      if (!existing) {
        co_return RegisterResult{};
      }
      co_return replies.refuse(render_register_already_online(
          runtime.language, *username, level_display_name(runtime, (*existing)->level),
          request.utf8));
    }
    record.last_seen = now;
    // entry is set only for a user behind a link. Without it, local is not null and view is
    // engaged, which is why the else branch dereferences both untested.
    if (entry) {
      // The link carries the password in its legacy encoding, which the account keeps.
      record.username = entry->name;
      secrets.credential = std::move(entry->legacy_password);
      record.level = entry->level;
      record.last_ipv4 = entry->ipv4_address;
      record.state_bits = entry->mode_mask;
      record.rozuzudo_encoded = true;
    } else {
      // The account takes the name as the online user has it.
      record.username = online->user.nick;
      // Moved into secrets, whose destructor takes care of it from here on.
      secrets.credential = std::move(view->login_secret);
      const SessionIdentity& identity = view->identity;
      record.level = identity.level;
      record.downloads = identity.transfer_counters.total_downloads;
      record.uploads = identity.transfer_counters.total_uploads;
      record.last_ipv4 = stored_ipv4(identity.ipv4_address);
      // The mask alone may lag behind the session, so its notice, muzzle and cloak bits are taken
      // from the live flags.
      record.state_bits = compose_user_mode_bits(identity.mode_mask, *view, view->whois_notice_off);
      record.rozuzudo_encoded = false;
      // Only a local session has a registry entry to update after the store.
      projected = local->handle;
    }
  }

  // The account lookups above suspend, and the requester may have left or changed name or level
  // meanwhile. Nothing suspends between this test and the call that stores the account, so a new
  // co_await must not be put in between.
  if (!target_is_same_user(runtime, request.requester, request.actor, request.requester_level,
                           request.remote_requester)) {
    co_return RegisterResult{};
  }
  const std::optional<std::string> id_bytes = random_uuid_v4();
  if (!id_bytes) {
    co_return RegisterResult{};
  }
  record.account_id = *account_id_from_bytes(*id_bytes);
  // This is a copy, so secrets keeps its own string to wipe.
  record.password = secrets.credential;
  // Read before record is moved into the store call; the registry update and the notices below
  // still need it.
  const UserLevel level = record.level;
  const auto stored = co_await authority.register_account(slot, std::move(record));
  if (!stored) {
    co_return RegisterResult{};
  }

  if (!request.remote_requester) {
    post_text_message(runtime, *username);
  }
  if (projected) {
    // The account is stored by now, so a failed update is logged and the registration still counts
    // as done.
    auto updated = runtime.registry->update_session_identity(*projected, *stored, level, false);
    if (!updated) {
      DiagnosticLine("KESTRUM_ADMIN_REGISTER_DEGRADED local-session-projection").emit();
    }
  }
  const std::string level_name = level_display_name(runtime, level);
  // This text goes to the operators and, encoded for the requester, into the confirmation at the
  // end.
  const std::string notice =
      render_register_notice(runtime.language, request.actor, *username, level_name);
  NoticeFields fields(notice_kind_id(NoticeKind::Register), 1, request.actor, *username);
  fields.fields.emplace_back(notice_field_id(NoticeField::Level), level_name);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeRegister, notice,
                                          std::move(fields));
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    // Either the command itself is relayed or just the account is published, not both.
    if (request.relay_to_links) {
      // Relay text that cannot be decoded becomes empty, and the relay is still attempted.
      std::string relay =
          protocol::decode_session_text(request.utf8, arguments.relay_text).value_or("");
      std::string actor = request.actor;
      const bool relayed = co_await hook->relay_privileged_command(
          protocol::wire(protocol::MessageType::RegisterUser), std::move(actor),
          std::move(relay), request.remote_requester);
      if (!relayed) {
        DiagnosticLine("KESTRUM_ADMIN_REGISTER_DEGRADED link-broadcast").emit();
      }
    } else {
      hook->publish_account(*username);
    }
  }
  RegisterResult result{{}, kRegisterDone};
  // Without a reply sender, a finished registration returns kRegisterDone and no frame.
  if (request.reply_sender && replies.on()) {
    if (auto frame =
            encode_sender_notice(runtime.max_payload, *request.reply_sender,
                                 protocol::encode_session_text(request.utf8, notice), request.utf8)) {
      result.frames.push_back(std::move(*frame));
    }
  }
  co_return result;
}

// Copies the words out of the decoded command, so the arguments own their bytes and do not depend
// on the frame.
std::optional<RegisterArguments> register_arguments_of(const protocol::Frame& request) {
  const auto decoded = protocol::decode_register_user_request(request);
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  const protocol::TargetedCommand& command = decoded.value();
  RegisterArguments arguments;
  arguments.username = std::string(command.target);
  arguments.relay_text = std::string(command.payload.view());
  // Absent words stay unset, and register_user_account relies on that. A request with only a name
  // has no password and so registers the online user of that name.
  if (command.second) {
    arguments.password = std::string(*command.second);
  }
  if (command.third) {
    arguments.email = std::string(*command.third);
  }
  if (command.fourth) {
    arguments.level_word = std::string(*command.fourth);
  }
  return arguments;
}

} // namespace kestrum
