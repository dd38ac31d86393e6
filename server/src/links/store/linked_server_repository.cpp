// LinkedServerRepository: construction, the passwords, the peers and the address
// look-up. The listings, the configuration and the writes are in the files
// linked_server_repository_*.cpp beside this one.

#include "links/store/linked_server_repository.hpp"
#include "links/store/stored_link_options.hpp"
#include "protocol/frames/payload_fields.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "persistence/links/linked_server_values.hpp"

namespace kestrum {
namespace {

// The address text split as the look-up reads it: host and port, or the whole text
// and port 0 (any port) when what follows the last ':' is no port.
std::pair<std::string_view, std::uint16_t> split_lookup_address(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const std::size_t colon = trimmed.rfind(':');
  if (colon != std::string_view::npos) {
    const std::optional<std::uint64_t> port =
        encoding::parse_unsigned_decimal(trimmed.substr(colon + 1), 65535);
    if (port && *port != 0) {
      return {trimmed.substr(0, colon), static_cast<std::uint16_t>(*port)};
    }
  }
  return {trimmed, 0};
}

std::expected<LinkedServerTarget, LinkedServerStoreError>
linked_server_target_of(LinkedServerAddressRow row) {
  const auto invalid = [] {
    return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
  };
  std::optional<std::string> host = normalize_linked_server_host(row.hostname);
  const std::optional<std::uint16_t> port = protocol::check_nonzero_u16(row.port);
  auto lan = normalize_lan_override_ip(row.lan_override_ip);
  const std::optional<StoredLinkOptions> options = read_stored_link_options(row.options);
  if (!host || !port || !lan || !options) {
    return invalid();
  }
  std::string address = fmt::format("{}:{}", *host, *port);
  if (!split_host_port(address)) {
    return invalid();
  }
  return LinkedServerTarget{
      .host = std::move(*host),
      .address = std::move(address),
      .lan_override_ip = std::move(*lan),
      .port = *port,
      .options = *options,
  };
}

} // namespace

LinkedServerRepository::LinkedServerRepository(Database database,
                                               std::shared_ptr<const LinkSettingsStore> settings)
    : database_(std::move(database)), settings_(std::move(settings)) {
  if (!settings_) {
    throw std::invalid_argument("LinkedServerRepository needs the link settings store");
  }
}

std::optional<SecretBytes> LinkedServerRepository::open_link_password(LinkPasswordColumn column,
                                                                      std::string_view host,
                                                                      std::uint16_t port) const {
  std::optional<std::string> sealed;
  {
    auto connection = database_.open_connection();
    if (!connection) {
      return std::nullopt;
    }
    auto read = read_linked_server_ciphertext(*connection, column, host, port);
    if (!read || !*read) {
      return std::nullopt;
    }
    sealed = std::move(**read);
  }
  auto cipher = get_or_create_application_secret(database_);
  if (!cipher) {
    return std::nullopt;
  }
  auto opened = open_sealed_secret(*cipher, *sealed);
  if (!opened) {
    return std::nullopt;
  }
  return std::move(*opened);
}

std::optional<SecretBytes> LinkedServerRepository::password(std::string_view host,
                                                            std::uint16_t port) const {
  return open_link_password(LinkPasswordColumn::Link, host, port);
}

std::optional<SecretBytes> LinkedServerRepository::remote_password(std::string_view host,
                                                                   std::uint16_t port) const {
  return open_link_password(LinkPasswordColumn::Remote, host, port);
}

std::optional<LinkPeerEntry> LinkedServerRepository::find_peer(std::string_view host,
                                                               std::uint16_t port) const {
  auto found = find_by_address(fmt::format("{}:{}", host, port));
  if (!found || !*found) {
    return std::nullopt;
  }
  LinkedServerTarget& server = **found;
  // The look-up ignores letter case and may fall back to any port: only the very row
  // asked for is a peer.
  if (!encoding::ascii_iequals(server.host, host) || server.port != port) {
    return std::nullopt;
  }
  LinkPeerEntry entry{std::move(server), std::nullopt};
  if (auto connection = database_.open_connection()) {
    if (auto pin = read_linked_server_pin(*connection, host, port)) {
      entry.tls_fingerprint = std::move(*pin);
    }
  }
  return entry;
}

std::vector<LinkedServerEntry> LinkedServerRepository::list_peers() const {
  auto loaded = load_configuration();
  if (!loaded) {
    return {};
  }
  return std::move(loaded->enabled);
}

std::expected<std::optional<LinkedServerTarget>, LinkedServerStoreError>
LinkedServerRepository::find_by_address(std::string_view address) const {
  const auto [host, port] = split_lookup_address(address);
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(LinkedServerStoreError(std::move(connection.error())));
  }
  auto row = find_linked_server_row(*connection, host, port);
  if (!row) {
    return std::unexpected(LinkedServerStoreError(std::move(row.error())));
  }
  if (!*row) {
    return std::optional<LinkedServerTarget>();
  }
  auto target = linked_server_target_of(std::move(**row));
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  return std::optional<LinkedServerTarget>(std::move(*target));
}

void LinkedServerRepository::write_alias(std::string_view host, std::string_view alias) const {
  const auto checked = normalize_linked_server_host(host);
  if (!checked || alias.size() > 253 || alias.find_first_of(std::string_view("\0\n\r", 3)) !=
                                            std::string_view::npos) {
    return;
  }
  auto connection = database_.open_connection();
  if (!connection) {
    return;
  }
  if (!write_linked_server_alias(*connection, *checked, alias)) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED").field("error_id", "alias-write").emit();
  }
}

std::expected<void, LinkedServerStoreError>
LinkedServerRepository::delete_server(std::string_view host, std::uint16_t port) const {
  using Kind = LinkedServerStoreError::Kind;
  const auto checked = normalize_linked_server_host(host);
  if (!checked || port == 0) {
    return std::unexpected(LinkedServerStoreError::of(Kind::InvalidInput));
  }
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(LinkedServerStoreError(std::move(connection.error())));
  }
  auto deleted = delete_linked_server(*connection, *checked, port);
  if (!deleted) {
    return std::unexpected(LinkedServerStoreError(std::move(deleted.error())));
  }
  if (*deleted == 0) {
    return std::unexpected(LinkedServerStoreError::of(Kind::NotFound));
  }
  return {};
}

} // namespace kestrum
