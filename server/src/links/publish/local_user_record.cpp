#include "links/publish/local_user_record.hpp"

#include "links/frames/link_credential_text.hpp"
#include "links/initial_sync/initial_sync_user_states.hpp"

namespace kestrum {

namespace {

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
  LinkUserSyncRecord record =
      local_link_user_record(user.terminal, origin, user.points ? user.points->balance : 0);
  if (user.account) {
    // A Kestrum peer takes the terminal for a registered account's only with the time of
    // its balance: without it the peer ends the account's terminals there.
    UserExtensionFields fields;
    fields.balance_time = user.points ? user.points->updated_ms : 0;
    record.extension = std::move(fields);
  }
  return LocalUserRecord{std::move(record), std::move(*credential)};
}

} // namespace kestrum
