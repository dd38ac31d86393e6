// LinkedServerRepository: the link configuration (link_configuration.hpp).

#include <set>

#include "links/store/linked_server_repository.hpp"
#include "links/store/stored_link_options.hpp"
#include "persistence/names/printable_text.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

std::unexpected<LinkedServerStoreError> invalid_stored_configuration() {
  return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
}

// Whether a stored password opens: an empty one is "none" and passes. The opened
// bytes are wiped at once (SecretBytes); the entry keeps the sealed value.
bool stored_password_opens(const ApplicationCipher& cipher, std::string_view sealed) {
  return sealed.empty() || open_sealed_secret(cipher, sealed).has_value();
}

std::expected<LinkedServerEntry, LinkedServerStoreError>
linked_server_entry_of(const ApplicationCipher& cipher, EnabledLinkedServerRow row) {
  const std::optional<std::uint16_t> port = protocol::check_nonzero_u16(row.port);
  const std::optional<StoredLinkOptions> options = read_stored_link_options(row.options);
  if (!is_stored_linked_hostname(row.hostname) || !port ||
      !is_stored_lan_override_ip(row.lan_override_ip) || !options ||
      !stored_password_opens(cipher, row.password_ciphertext) ||
      !stored_password_opens(cipher, row.remote_password_ciphertext)) {
    return invalid_stored_configuration();
  }
  std::string address = linked_server_address_text(row.hostname, *port);
  if (!validate_printable_text(address)) {
    return invalid_stored_configuration();
  }
  LinkedServerEntry entry;
  entry.key = row.hostname;
  entry.host = std::move(row.hostname);
  entry.port = *port;
  entry.address = std::move(address);
  entry.password_ciphertext = std::move(row.password_ciphertext);
  entry.lan_override_ip = std::move(row.lan_override_ip);
  entry.options = *options;
  entry.remote_password_ciphertext = std::move(row.remote_password_ciphertext);
  entry.tls_fingerprint = std::move(row.tls_fingerprint);
  return entry;
}

} // namespace

std::expected<LinkConfiguration, LinkedServerStoreError>
LinkedServerRepository::load_configuration() const {
  auto cipher = get_or_create_application_secret(database_);
  if (!cipher) {
    return std::unexpected(LinkedServerStoreError(std::move(cipher.error())));
  }
  std::vector<EnabledLinkedServerRow> rows;
  {
    auto connection = database_.open_connection();
    if (!connection) {
      return std::unexpected(LinkedServerStoreError(std::move(connection.error())));
    }
    auto read = read_enabled_linked_servers(*connection);
    if (!read) {
      return std::unexpected(LinkedServerStoreError(std::move(read.error())));
    }
    rows = std::move(*read);
  }
  LinkConfiguration configuration;
  std::set<std::pair<std::string, std::uint16_t>> seen;
  for (EnabledLinkedServerRow& row : rows) {
    auto entry = linked_server_entry_of(*cipher, std::move(row));
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    if (!seen.emplace(entry->host, entry->port).second) {
      return invalid_stored_configuration();
    }
    configuration.enabled.push_back(std::move(*entry));
  }
  auto settings = settings_->load();
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  configuration.settings = std::move(*settings);
  return configuration;
}

} // namespace kestrum
