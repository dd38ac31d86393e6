#include "links/initial_sync/initial_sync_user_states.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/saturating_count.hpp"
#include "core/user_level.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "encoding/unicode_case.hpp"
#include "links/frames/link_credential_text.hpp"
#include "links/frames/link_user_record.hpp"
#include "persistence/links/link_sync_credential_row.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace {

using ComposedOutcome = ComposedUserState::Outcome;

UserExtensionFields online_extension_fields(const OnlineExtension* extension,
                                            const StoredPointBalance* balance, bool registered) {
  UserExtensionFields fields;
  if (extension != nullptr) {
    fields.kind = extension->consent_state;
    if (extension->ipv6) {
      fields.ipv6_address = IpAddress{IpAddress::Family::V6, *extension->ipv6};
    }
    for (const TerminalView& terminal : extension->terminals) {
      fields.terminals.push_back(ExtensionTerminal{terminal.address, terminal.data_port,
                                                   terminal.client, 0});
    }
    fields.arrival_time = extension->arrival;
  }
  if (registered) {
    fields.balance_time = balance == nullptr ? 0 : balance->updated_ms;
  }
  return fields;
}

ComposedUserState framed_state(const LinkUserSyncRecord& record, const LinkCredentialText& credential,
                               const SyncFrameForm& form) {
  LinkPayloadWriter writer(form.utf8);
  write_link_user_record(writer, record, credential, form.dialect);
  if (!writer.ok()) {
    return {};
  }
  std::optional<SyncWireFrame> frame = sync_wire_frame(
      protocol::wire(protocol::MessageType::LinkUserRecordSync), std::move(writer).take_payload(), form);
  if (!frame) {
    return {};
  }
  return ComposedUserState{ComposedOutcome::Frame, std::move(*frame)};
}

} // namespace

LinkUserSyncRecord local_link_user_record(const LifecycleSnapshot& user, std::int32_t origin,
                                          std::int64_t tail) {
  LinkUserSyncRecord record;
  record.name = user.name;
  record.client = user.client;
  record.level = static_cast<std::uint8_t>(
      std::min<std::uint64_t>(user.level, user_level_number(UserLevel::Console)));
  if (user.ipv4_address) {
    record.ipv4 = protocol_ipv4_number(*user.ipv4_address);
  }
  record.data_port = user.data_port;
  record.counter_a = user.total_uploads;
  record.counter_b = user.total_downloads;
  record.counter_c = user.current_uploads;
  record.counter_d = user.current_downloads;
  record.counter_e = user.status_third;
  record.counter_f = user.status_fourth;
  record.link_speed = user.link_speed;
  record.counter_g = user.shared_files;
  record.origin_handle = origin;
  record.first_mark = user.muzzled; // the encoder adds the credential's flag
  record.second_mark = user.cloaked;
  record.counter_h = user.login_time;
  record.tail = tail;
  return record;
}

ComposedUserState compose_online_user_state(const LifecycleSnapshot& user,
                                            const SyncUserStateInputs& inputs) {
  const InitialSyncData& data = *inputs.data;
  std::optional<LinkCredentialText> credential;
  const StoredPointBalance* balance = nullptr;
  if (user.account) {
    const auto account = inputs.accounts.find(*user.account);
    if (account != inputs.accounts.end() && account->second->password_ciphertext) {
      const LinkSyncCredentialRow sealed{*account->second->password_ciphertext,
                                         account->second->rozuzudo_encoded, false};
      const ApplicationCipher* cipher = data.snapshot.cipher ? &*data.snapshot.cipher : nullptr;
      credential = build_link_credential_text(std::nullopt, false, &sealed, cipher);
    }
    if (const auto found = data.point_balances.find(*user.account); found != data.point_balances.end()) {
      balance = &found->second;
    }
  } else {
    // The login text is already in its link form.
    credential = LinkCredentialText{SecretBytes::copy_of(user.login_text), false};
  }
  if (!credential) {
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
        .field("error_id", "online-account-unsynchronizable")
        .emit();
    return ComposedUserState{ComposedOutcome::Skipped, {}};
  }
  LinkUserSyncRecord record = local_link_user_record(user, inputs.form.own_server_id,
                                                     balance == nullptr ? 0 : balance->balance);
  if (inputs.form.dialect == LinkDialect::Kestrum) {
    const auto extension = data.extensions.find(nick_key(user.name));
    record.extension = online_extension_fields(
        extension == data.extensions.end() ? nullptr : &extension->second, balance,
        user.account.has_value());
  }
  return framed_state(record, *credential, inputs.form);
}

ComposedUserState compose_remote_user_state(const NetworkUserView& user,
                                            const SyncUserStateInputs& inputs) {
  LinkUserSyncRecord record;
  record.name = user.name;
  record.client = user.client;
  record.level = static_cast<std::uint8_t>(user.level);
  record.ipv4 = user.ipv4_address;
  record.data_port = user.data_port;
  record.counter_a = user.transfers.total_uploads;
  record.counter_b = user.transfers.total_downloads;
  record.counter_c = user.transfers.current_uploads;
  record.counter_d = user.transfers.current_downloads;
  record.counter_e = -1;
  record.counter_f = -1;
  record.link_speed = user.link_speed;
  record.counter_g = user.shared_files;
  if (inputs.form.dialect != LinkDialect::Kestrum) {
    if (const auto totals = inputs.remote_totals.find(encoding::unicode_lowercase(user.name));
        totals != inputs.remote_totals.end()) {
      record.counter_c = totals->second.current_uploads;
      record.counter_d = totals->second.current_downloads;
      record.counter_g = totals->second.shared_files;
    }
  }
  record.origin_handle = user.link_slot;
  record.first_mark = user.muzzled;
  record.second_mark = user.cloaked;
  record.counter_h = user.login_time;
  record.tail = user.has_points ? user.points_balance : 0;
  if (inputs.form.dialect == LinkDialect::Kestrum) {
    UserExtensionFields fields;
    if (user.has_points) {
      fields.balance_time = user.points_second;
    }
    record.extension = std::move(fields);
  }
  const LinkCredentialText credential{SecretBytes::copy_of(user.legacy_password), false};
  return framed_state(record, credential, inputs.form);
}

ComposedUserState compose_guild_user_state(const PresentedGuildUser& user,
                                           const SyncUserStateInputs& inputs) {
  return framed_state(local_link_user_record(presented_guild_user_snapshot(user),
                                             inputs.form.own_server_id, 0),
                      LinkCredentialText{}, inputs.form);
}

void add_remote_totals(std::map<std::string, RemoteNickTotals, std::less<>>& totals,
                       const NetworkUserView& user) {
  RemoteNickTotals& sums = totals[encoding::unicode_lowercase(user.name)];
  sums.shared_files = saturating_add(sums.shared_files, user.shared_files);
  sums.current_uploads = saturating_add(sums.current_uploads, user.transfers.current_uploads);
  sums.current_downloads = saturating_add(sums.current_downloads, user.transfers.current_downloads);
}

} // namespace kestrum
