// LinkedServerRepository: creating and changing a peer, and the import of peers
// (linked_server_writes.hpp).

#include <set>

#include "links/store/linked_server_repository.hpp"

namespace kestrum {
namespace {

using WriteKind = LinkedServerStoreError::Kind;

// The normalised values of a write.
struct CheckedLinkedServer {
  std::string hostname;
  // None means that no override is set; a malformed one never gets this far.
  std::optional<std::string> lan_override_ip;
  std::optional<std::string> tls_fingerprint;
};

// The rules every write applies, or InvalidInput: the host name and the LAN override
// normalise, the port is not 0, the reconnect period is at least 1 and the fingerprint
// is empty or well formed.
std::expected<CheckedLinkedServer, LinkedServerStoreError> check_linked_server_values(
    std::string_view hostname, std::uint16_t port, std::optional<std::string_view> lan_override_ip,
    std::int64_t reconnect_seconds, std::optional<std::string_view> tls_fingerprint) {
  // All values are normalised first and judged together below, so the caller learns that something
  // was invalid but not which value.
  std::optional<std::string> host = normalize_linked_hostname(hostname);
  // The result has two layers: the outer one is empty when the text is malformed, the inner one
  // when there is no override. Only the outer one is an error.
  auto lan = normalize_lan_override_ip(lan_override_ip);
  auto fingerprint = normalize_tls_fingerprint(tls_fingerprint);
  if (!host || port == 0 || !lan || reconnect_seconds < 1 || !fingerprint) {
    return linked_store_failure(WriteKind::InvalidInput);
  }
  return CheckedLinkedServer{std::move(*host), std::move(*lan), std::move(*fingerprint)};
}

// A definition's values and both its passwords checked. An import writes no fingerprint,
// so it neither checks nor keeps one.
std::expected<CheckedLinkedServer, LinkedServerStoreError>
check_linked_server_definition(const LinkedServerDefinition& definition, bool with_fingerprint) {
  // Both passwords are required here, unlike in an update, where an absent one is allowed and
  // skips this check.
  if (!link_password_length_valid(definition.password) ||
      !link_password_length_valid(definition.remote_password)) {
    return linked_store_failure(WriteKind::InvalidInput);
  }
  // Without the fingerprint an empty optional goes in, so a malformed fingerprint in an imported
  // definition does not make the import fail.
  return check_linked_server_values(
      definition.hostname, definition.port, definition.lan_override_ip,
      definition.options.reconnect_seconds,
      with_fingerprint ? definition.tls_fingerprint : std::optional<std::string>());
}

// The two passwords sealed; both are wiped when this goes.
struct SealedLinkPasswords {
  std::string password;
  std::string remote_password;

  SealedLinkPasswords() = default;
  // With copying deleted and a destructor declared there is no move either, so the sealed texts
  // stay in one object. That is why the sealing functions fill one by reference instead of
  // returning it.
  SealedLinkPasswords(const SealedLinkPasswords&) = delete;
  SealedLinkPasswords& operator=(const SealedLinkPasswords&) = delete;
  ~SealedLinkPasswords() {
    // The destructor also runs on each early return, so a write that fails after sealing still
    // wipes both texts.
    wipe_secret(password);
    wipe_secret(remote_password);
  }
};

// Seals `plaintext` into `out`: a failure of the secret or the cipher is Storage.
std::expected<void, LinkedServerStoreError>
seal_link_password(const ApplicationCipher& cipher, std::string_view plaintext, std::string& out) {
  auto sealed = seal_secret(cipher, plaintext);
  if (!sealed) {
    return linked_store_failure(std::move(sealed.error()));
  }
  // The output is assigned only on success; after a failure it holds what it held before.
  out = std::move(*sealed);
  return {};
}

// Seals the passwords given into `out` (an absent one stays empty).
std::expected<void, LinkedServerStoreError>
seal_link_passwords(const ApplicationCipher& cipher, std::optional<std::string_view> password,
                    std::optional<std::string_view> remote_password, SealedLinkPasswords& out) {
  // If the second sealing fails, the first password is already in the output; the caller's object
  // wipes it when it goes out of scope.
  if (password) {
    if (auto done = seal_link_password(cipher, *password, out.password); !done) {
      return done;
    }
  }
  if (remote_password) {
    if (auto done = seal_link_password(cipher, *remote_password, out.remote_password); !done) {
      return done;
    }
  }
  return {};
}

// The same under the installation secret, which is created when the database has none.
std::expected<void, LinkedServerStoreError>
seal_link_passwords(const Database& database, std::optional<std::string_view> password,
                    std::optional<std::string_view> remote_password, SealedLinkPasswords& out) {
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return linked_store_failure(std::move(cipher.error()));
  }
  // The cipher as first argument picks the overload above, so this is not a recursion.
  return seal_link_passwords(*cipher, password, remote_password, out);
}

// Builds the row for both create and import. The host name, LAN override and fingerprint come from
// the checked values and the passwords from the sealed ones; taking any of these from the
// definition would store unnormalised text or a plaintext password.
LinkedServerColumns linked_server_columns(const LinkedServerDefinition& definition,
                                          const CheckedLinkedServer& checked,
                                          const SealedLinkPasswords& sealed) {
  LinkedServerColumns row;
  row.hostname = checked.hostname;
  row.port = definition.port;
  row.enabled = definition.enabled;
  row.password_ciphertext = sealed.password;
  row.remote_password_ciphertext = sealed.remote_password;
  row.auth_mode = link_auth_word(definition.options.auth_mode);
  row.lan_override_ip = checked.lan_override_ip;
  row.compression_mode = link_compression_word(definition.options.compression_mode);
  row.auto_reconnect = definition.options.auto_reconnect;
  row.reconnect_seconds = definition.options.reconnect_seconds;
  row.redirect_target = definition.options.redirect_target;
  // An absent comment becomes empty text, whereas an absent LAN override or fingerprint is passed
  // on as absent.
  row.comment = definition.comment ? std::string_view(*definition.comment) : std::string_view();
  row.network_build = network_build_word(definition.network_build_19);
  row.tls_fingerprint = checked.tls_fingerprint;
  return row;
}

// Asks by host name alone: a guild peer on the same host blocks the write whatever port the new
// peer uses. The name must already be normalised, so callers pass the checked one.
std::expected<void, LinkedServerStoreError> refuse_guild_peer(Connection& connection,
                                                              std::string_view hostname) {
  auto guild = guild_peer_holds_host(connection, hostname);
  if (!guild) {
    return linked_store_failure(std::move(guild.error()));
  }
  if (*guild) {
    return linked_store_failure(WriteKind::RegisteredAsGuild);
  }
  return {};
}

} // namespace

// Runs from the cheapest step to the write: the values are checked, the passwords sealed, the
// connection opened, the guild table asked and the row inserted. The insert is the only write to
// the peer table, so a failure before it leaves that table as it was, though sealing may already
// have created the installation secret.
std::expected<void, LinkedServerStoreError>
LinkedServerRepository::create_server(const LinkedServerDefinition& definition) const {
  auto checked = check_linked_server_definition(definition, true);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  SealedLinkPasswords sealed;
  if (auto done =
          seal_link_passwords(database_, definition.password, definition.remote_password, sealed);
      !done) {
    return done;
  }
  auto connection = database_.open_connection();
  if (!connection) {
    return linked_store_failure(std::move(connection.error()));
  }
  if (auto allowed = refuse_guild_peer(*connection, checked->hostname); !allowed) {
    return allowed;
  }
  auto inserted =
      insert_linked_server(*connection, linked_server_columns(definition, *checked, sealed));
  if (!inserted) {
    return linked_store_failure(std::move(inserted.error()));
  }
  // The insert itself reports that the peer exists, so no separate look-up has to run before it.
  if (!*inserted) {
    return linked_store_failure(WriteKind::AlreadyExists);
  }
  return {};
}

std::expected<void, LinkedServerStoreError>
LinkedServerRepository::update_server(const LinkedServerUpdate& update) const {
  // An absent password passes, since it means keep the stored one; a password that is given but
  // empty is refused, so it cannot be used to clear one.
  if ((update.password && !link_password_length_valid(*update.password)) ||
      (update.remote_password && !link_password_length_valid(*update.remote_password))) {
    return linked_store_failure(WriteKind::InvalidInput);
  }
  auto checked = check_linked_server_values(update.hostname, update.port, update.lan_override_ip,
                                            update.reconnect_seconds, update.tls_fingerprint);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  SealedLinkPasswords sealed;
  if (auto done = seal_link_passwords(database_, update.password, update.remote_password, sealed);
      !done) {
    return done;
  }
  LinkedServerChanges changes;
  // The host name and port select the row and are not new values, so an update cannot rename a
  // peer. The name is normalised as in a create, or it would miss the row stored under the
  // normalised form.
  changes.hostname = checked->hostname;
  changes.port = update.port;
  changes.enabled = update.enabled;
  // The sealed text is empty when no password was given. Copying it without this test would hand
  // an empty ciphertext to the update instead of leaving the field unset.
  if (update.password) {
    changes.password_ciphertext = sealed.password;
  }
  if (update.remote_password) {
    changes.remote_password_ciphertext = sealed.remote_password;
  }
  if (update.auth_mode) {
    changes.auth_mode = link_auth_word(*update.auth_mode);
  }
  // Set without a test, unlike the passwords and the authentication mode: an absent override has
  // to reach the row to clear it.
  changes.lan_override_ip = checked->lan_override_ip;
  changes.compression_mode = link_compression_word(update.compression_mode);
  changes.auto_reconnect = update.auto_reconnect;
  changes.reconnect_seconds = update.reconnect_seconds;
  changes.redirect_target = update.redirect_target;
  changes.comment = update.comment ? std::string_view(*update.comment) : std::string_view();
  changes.tls_fingerprint = checked->tls_fingerprint;
  auto connection = database_.open_connection();
  if (!connection) {
    return linked_store_failure(std::move(connection.error()));
  }
  auto changed = update_linked_server(*connection, changes);
  if (!changed) {
    return linked_store_failure(std::move(changed.error()));
  }
  // No changed row means that no peer has this host name and port.
  if (*changed != 1) {
    return linked_store_failure(WriteKind::NotFound);
  }
  return {};
}

// Works on the caller's connection and cipher and opens no transaction of its own, so the caller
// must hold one to undo a partly written list. Returns the endpoint keys of the entries whose row
// existed already when their turn came.
std::expected<std::vector<std::string>, LinkedServerStoreError>
import_linked_servers(Connection& connection, const ApplicationCipher& cipher,
                      std::span<const LinkedServerDefinition> definitions) {
  // A set, so an endpoint named several times is reported once. If a list names a new endpoint
  // twice, the second entry finds the row the first one wrote, and the endpoint counts as
  // replaced.
  std::set<std::string> replaced;
  for (const LinkedServerDefinition& definition : definitions) {
    auto checked = check_linked_server_definition(definition, false);
    if (!checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto allowed = refuse_guild_peer(connection, checked->hostname); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    // Declared inside the loop, so the sealed texts of one entry are wiped before the next is
    // handled.
    SealedLinkPasswords sealed;
    if (auto done =
            seal_link_passwords(cipher, definition.password, definition.remote_password, sealed);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Has to be asked before the upsert; afterwards the row would exist in either case.
    auto exists = linked_server_exists(connection, checked->hostname, definition.port);
    if (!exists) {
      return linked_store_failure(std::move(exists.error()));
    }
    if (*exists) {
      replaced.insert(link_endpoint_key(checked->hostname, definition.port));
    }
    if (auto written =
            upsert_linked_server(connection, linked_server_columns(definition, *checked, sealed));
        !written) {
      return linked_store_failure(std::move(written.error()));
    }
  }
  // The keys come out in the set's sorted order, not in the order of the definitions.
  return std::vector<std::string>(replaced.begin(), replaced.end());
}

} // namespace kestrum
