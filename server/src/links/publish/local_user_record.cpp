#include "links/publish/local_user_record.hpp"

#include <algorithm>
#include <limits>

#include "delivery/transfer_sender_view.hpp"
#include "links/frames/link_credential_text.hpp"

namespace kestrum {

namespace {

constexpr std::uint8_t kLocalRecordTopLevel = 5;

std::optional<LinkCredentialText> credential_of(const OnlineUserView& user) {
  if (user.account) {
    if (!user.account->password_ciphertext) {
      return std::nullopt;
    }
    const LinkSyncCredentialRow sealed{*user.account->password_ciphertext,
                                       user.account->rozuzudo_encoded, false};
    return build_link_credential_text(std::nullopt, false, &sealed,
                                      user.cipher ? &*user.cipher : nullptr);
  }
  // The terminal keeps its login secret in the link form already.
  std::string text = user.terminal.login_text;
  return LinkCredentialText{SecretBytes::take(text), false};
}

} // namespace

std::optional<LocalUserRecord> compose_local_user_record(const OnlineUserView& user,
                                                         std::int32_t origin) {
  std::optional<LinkCredentialText> credential = credential_of(user);
  if (!credential) {
    return std::nullopt;
  }
  const LifecycleSnapshot& terminal = user.terminal;
  LinkUserSyncRecord record;
  record.name = terminal.name;
  record.client = terminal.client;
  record.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(terminal.level, kLocalRecordTopLevel));
  if (terminal.ipv4_address) {
    record.ipv4 = protocol_ipv4_number(*terminal.ipv4_address);
  }
  record.data_port = terminal.data_port;
  record.counter_a = terminal.total_uploads;
  record.counter_b = terminal.total_downloads;
  record.counter_c = terminal.current_uploads;
  record.counter_d = terminal.current_downloads;
  record.counter_e = terminal.status_third;
  record.counter_f = terminal.status_fourth;
  record.link_speed = terminal.link_speed;
  record.counter_g = terminal.shared_files;
  record.origin_handle = origin;
  record.first_mark = terminal.muzzled; // the encoder adds the credential's flag
  record.second_mark = terminal.cloaked;
  record.counter_h = terminal.login_time;
  record.tail = user.points ? user.points->balance : 0;
  return LocalUserRecord{std::move(record), std::move(*credential)};
}

} // namespace kestrum
