#include "linked_commands/registered_account_follow_up.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/utf8.hpp"
#include "operator_commands/muzzle_command.hpp"
#include "operator_commands/server_acts.hpp"
#include "operator_commands/set_level_command.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::MessageType;

namespace asio = boost::asio;

namespace {

using FollowUpKind = RegisteredAccountFollowUp::Kind;

void account_sync_degraded(std::string_view error_id, std::string_view user) {
  DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
      .field("error_id", error_id)
      .field("user", user)
      .emit();
}

asio::awaitable<void> forward_account_deletion(std::shared_ptr<const SessionRuntime> runtime, std::string name) {
  std::string payload = account_deletion_payload(name);
  std::shared_ptr<LinkCommandRelay> relay = link_command_relay(*runtime);
  if (!relay) {
    account_sync_degraded("deletion-unforwarded", payload);
    co_return;
  }
  std::string console = runtime->console_username.read();
  std::string command = payload;
  auto relaying = relay->relay_user_command(wire(MessageType::NukeUser), std::move(console),
                                            std::move(command), true, false);
  if (co_await std::move(relaying)) {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_DELETION_FORWARDED").field("user", payload).emit();
  } else {
    account_sync_degraded("deletion-forward", payload);
  }
}

std::optional<protocol::SharedBytes> account_notice_frame(const SessionRuntime& runtime, const SessionSnapshot& terminal,
                                                 std::string_view text) {
  const bool utf8 = terminal.identity.text_encoding != 0;
  auto frame = protocol::encode_error_message(protocol::encode_session_text(utf8, text), runtime.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::move(*frame);
}

// The preferred terminal of a user whose password here is no longer the account's. The
// notice names this server, not the one whose record changed the account: the record only
// changed the password, and it is this server that ends a session admitted under the old
// one (a kill relayed from a link names the server that killed, see the inbound sink).
void end_stale_account_session(const SessionRuntime& runtime, const SessionSnapshot& taken) {
  const std::optional<SessionSnapshot> current = runtime.registry->snapshot_by_session(taken.handle);
  if (!current || current->identity.level == UserLevel::Console) {
    return;
  }
  const std::string text = render_protocol_text(ProtocolTextKey::SERVER_KICK, runtime.language,
                                                {{"server_alias", announced_server_name(runtime)}});
  if (auto frame = account_notice_frame(runtime, *current, text)) {
    OutboxMessage message;
    message.kind = OutboxMessage::Kind::FinalNotice;
    message.frames.push_back(std::move(*frame));
    if (try_send_within_byte_budget(current->outbox, std::move(message)).status == OutboxSendStatus::Sent) {
      return;
    }
  }
  current->control.raise();
}

// What the live session is held against: the row as it came.
struct AppliedAccountRow {
  std::string name;
  SecretBytes credential;
  std::int64_t level = 0;
  bool muzzled = false;
};

// The user's live session against the applied row: ended (always when `forced`: the
// row replaced the account's password), or given the row's level and muzzle.
void follow_account_session(const SessionRuntime& runtime, const AppliedAccountRow& row,
                            const std::optional<AccountId>& account, bool forced) {
  if (!runtime.registry) {
    return;
  }
  const std::optional<SessionSnapshot> preferred = runtime.registry->snapshot_by_username(nick_key(row.name));
  if (!preferred) {
    return;
  }
  std::optional<SessionAccountView> view = runtime.registry->session_account_view(preferred->handle);
  if (!view) {
    return;
  }
  // The link form of the password the user logged in with.
  std::string credential = encode_link_credential_text(view->login_secret, false);
  wipe_secret(view->login_secret);
  const bool same = credential == row.credential.view();
  wipe_secret(credential);
  if (forced || !same) {
    end_stale_account_session(runtime, *preferred);
    return;
  }
  const std::optional<UserLevel> level = user_level_from_number(row.level);
  bool changed_live = false;
  if (level && *level != preferred->identity.level && account) {
    const LevelChangeOutcome changed = runtime.registry->set_user_level(
        std::nullopt, preferred->handle, UserLevel::Console, preferred->identity.level, *level,
        *account);
    if (changed.kind == LevelChangeOutcome::Kind::Changed) {
      show_local_level_change(runtime, *preferred, *changed.change);
      // This server applies the row, so it is this server that set the level.
      tell_level_set_by_server(runtime, runtime.server_name, preferred->identity.name, *level);
      changed_live = true;
    }
  }
  // A muzzle given or lifted on another server holds here too, as the muzzle command
  // would set it: on the user's terminals, who are told.
  if (preferred->identity.muzzled != row.muzzled &&
      runtime.registry->set_muzzled(preferred->handle, preferred->identity.muzzled, row.muzzled) ==
          MuzzleOutcome::Changed) {
    tell_muzzled_terminals(runtime, preferred->identity.name, row.muzzled, "");
    changed_live = true;
  }
  // The other servers show the live user as his record says: they read it again.
  if (const std::shared_ptr<LinkHook> hook = changed_live ? user_update_hook(runtime) : nullptr) {
    hook->sync_user(preferred->identity.name);
  }
}

} // namespace

const KeyedLanes& account_change_lanes() {
  static const KeyedLanes lanes;
  return lanes;
}

std::string account_deletion_payload(std::string_view name) {
  return encoding::control_characters_as_spaces(name);
}

asio::awaitable<RegisteredAccountFollowUp>
apply_registered_account_deletion(std::shared_ptr<const SessionRuntime> runtime,
                                  std::shared_ptr<LinkCommandLinks> links,
                                  LinkedAccountRecord record, LinkedAccountExtras extras,
                                  RecoveryEmailAction email, bool with_provenance,
                                  std::optional<std::int64_t> point_owner_link) {
  RegisteredAccountFollowUp result;
  if (!runtime || !links) {
    co_return result;
  }
  if (point_owner_link) {
    if (!runtime->user_directory) {
      DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED").field("error_id", "point-owner").emit();
      co_return result;
    }
    // Only the server the user is online on keeps the live balance: a balance from any
    // other server stays out of the merge.
    const UserPresence owner = runtime->user_directory->find_user_presence(record.username);
    if (owner.kind != UserPresence::Kind::Remote || owner.link_id != *point_owner_link) {
      extras.point_balance.reset();
    }
  }
  // One change of this user's account at a time, to its end.
  auto entering = account_change_lanes().enter(nick_key(record.username));
  const LaneTurn turn = co_await std::move(entering);
  AppliedAccountRow row{record.username,
                        record.password ? SecretBytes::copy_of(record.password->view())
                                        : SecretBytes{},
                        record.level, (record.state_bits & kMuzzledStateBit) != 0};
  auto merging = links->merge_account(std::move(record), std::move(extras), with_provenance);
  std::optional<LinkCommandLinks::AccountMerge> merged = co_await std::move(merging);
  if (!merged || !*merged) {
    co_return result;
  }
  LinkedAccountMerge& merge = **merged;
  result.kind = FollowUpKind::Applied;
  result.figures_taken = merge.balance_taken || merge.totals_raised;
  result.account = merge.account_id;
  if (merge.local_deletion_newer) {
    auto forwarding = forward_account_deletion(runtime, row.name);
    co_await std::move(forwarding);
    co_return result;
  }
  if (merge.record && !merge.password_replaced && !merge.applied) {
    // The local account is the newer one: the peer is to have it.
    result.kind = FollowUpKind::AppliedWithRow;
    result.local = std::move(merge.record);
    co_return result;
  }
  result.changed = merge.changed;
  if (!merge.applied) {
    co_return result;
  }
  if (email.kind != RecoveryEmailAction::Kind::None && merge.account_id) {
    std::optional<std::string> address;
    if (email.kind == RecoveryEmailAction::Kind::Set) {
      address = std::move(email.address);
    }
    auto syncing = links->sync_recovery_email(*merge.account_id, std::move(address));
    if (!co_await std::move(syncing)) {
      DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
          .field("error_id", "recovery-email")
          .emit();
    }
  }
  follow_account_session(*runtime, row, merge.account_id, merge.password_replaced);
  co_return result;
}

} // namespace kestrum
