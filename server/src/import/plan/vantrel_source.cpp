#include "import/plan/vantrel_source.hpp"

#include <system_error>

#include "admin_https/sha256_hex.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "import/folder/import_folder.hpp"
#include "import/readers/vantrel_motd.hpp"
#include "persistence/names/login_names.hpp"

namespace kestrum {
namespace {

// The cause the command prints: the I/O error, or for a refusal of the safe reader the
// system's word that comes nearest, so that a missing folder does not read as a bad argument.
std::error_code read_failure_cause(const ImportFolderError& error) {
  if (error.io) {
    return error.io;
  }
  switch (error.kind) {
  case ImportFolderError::Kind::SourceFolderMissing:
    return std::make_error_code(std::errc::no_such_file_or_directory);
  case ImportFolderError::Kind::SourceNotAFolder:
    return std::make_error_code(std::errc::not_a_directory);
  case ImportFolderError::Kind::FileTooLarge:
    return std::make_error_code(std::errc::file_too_large);
  default:
    return std::make_error_code(std::errc::invalid_argument);
  }
}

std::unexpected<VantrelImportError> read_failure(std::string_view file,
                                                 const ImportFolderError& error) {
  return std::unexpected(VantrelImportError{
      VantrelImportError::ReadFile{std::string(file), read_failure_cause(error)}});
}

bool is_absent(const ImportFolderError& error) noexcept {
  return error.kind == ImportFolderError::Kind::FileUnreadable &&
         error.io == std::errc::no_such_file_or_directory;
}

// An optional file: none when it does not exist.
std::expected<std::optional<ImportFileBytes>, VantrelImportError>
read_optional(const ImportFolder& folder, std::string_view name) {
  auto bytes = folder.read_file(name);
  if (!bytes) {
    if (is_absent(bytes.error())) {
      return std::optional<ImportFileBytes>{};
    }
    return read_failure(name, bytes.error());
  }
  return std::optional<ImportFileBytes>(std::move(*bytes));
}

} // namespace

std::optional<std::string_view> import_name_refusal(std::string_view name, bool two_byte) {
  if (validate_user_name(name, two_byte)) {
    return std::nullopt;
  }
  if (!two_byte && validate_user_name(name, true)) {
    return "two-byte-name-not-allowed";
  }
  return "invalid-name";
}

SplitUsers split_importable_users(std::vector<VantrelUserRecord> records) {
  SplitUsers split;
  for (auto& record : records) {
    if (!import_name_refusal(record.name, true)) {
      split.importable.push_back(std::move(record));
    } else {
      split.rejected_lines.push_back(record.line);
    }
  }
  return split;
}

std::expected<VantrelSource, VantrelImportError> load_vantrel_source(std::string_view folder_path,
                                                                     std::int64_t now) {
  auto folder = ImportFolder::open(folder_path);
  if (!folder) {
    // A missing or unreadable folder shows as the first file read.
    return read_failure("users", folder.error());
  }
  std::array<ImportFileBytes, 3> required;
  const std::array<std::string_view, 3> names{"users", "config", "servers"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto bytes = folder->read_file(names[i]);
    if (!bytes) {
      return read_failure(names[i], bytes.error());
    }
    required[i] = std::move(*bytes);
  }
  const auto& [users_bytes, config_bytes, servers_bytes] = required;
  auto bans_bytes = read_optional(*folder, "bans");
  if (!bans_bytes) {
    return std::unexpected(bans_bytes.error());
  }
  auto motd_bytes = read_optional(*folder, "motd");
  if (!motd_bytes) {
    return std::unexpected(motd_bytes.error());
  }
  VantrelSourceBytes bytes{users_bytes.view(), config_bytes.view(), servers_bytes.view(), {}, {}};
  if (*bans_bytes) {
    bytes.bans = (*bans_bytes)->view();
  }
  if (*motd_bytes) {
    bytes.motd = (*motd_bytes)->view();
  }
  return parse_vantrel_source(bytes, VantrelConfigInputs{}, now);
}

std::expected<VantrelSource, VantrelImportError>
parse_vantrel_source(const VantrelSourceBytes& bytes, const VantrelConfigInputs& inputs,
                     std::int64_t now) {
  VantrelSource source;
  if (bytes.bans) {
    auto bans = import_vantrel_bans(*bytes.bans, std::max<std::int64_t>(now, 0));
    if (!bans) {
      return std::unexpected(VantrelImportError{VantrelImportError::BansLine{bans.error()}});
    }
    source.bans = std::move(*bans);
  }
  std::optional<std::string> motd;
  if (bytes.motd) {
    auto text = read_vantrel_motd(*bytes.motd);
    if (!text) {
      return std::unexpected(VantrelImportError{
          VantrelImportError::MotdLine{text.error().line, std::string(text.error().reason)}});
    }
    motd = std::move(*text);
  }
  auto users = parse_vantrel_users_file(bytes.users);
  if (!users) {
    return std::unexpected(VantrelImportError{VantrelImportError::UsersFile{users.error()}});
  }
  auto document = IniDocument::parse(bytes.config);
  if (!document) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::ConfigUnreadable{document.error()}});
  }
  auto config = parse_vantrel_config(*document, inputs);
  if (!config) {
    return std::unexpected(VantrelImportError{VantrelImportError::Config{config.error()}});
  }
  auto with_motd = std::move(*config).set_motd(std::move(motd));
  if (!with_motd) {
    return std::unexpected(with_motd.error());
  }
  auto servers = import_vantrel_servers(bytes.servers);
  if (!servers) {
    return std::unexpected(VantrelImportError{VantrelImportError::ServerList{servers.error()}});
  }
  // A link to this server itself would loop; the name is the one the import settles on.
  const auto own = encoding::ascii_lowercase(with_motd->settings.runtime.server_fqdn);
  for (const auto& server : *servers) {
    if (encoding::ascii_lowercase(server.host) == own) {
      VantrelServersError error;
      error.line = server.line;
      error.field = VantrelServersError::Field::Host;
      error.kind = VantrelServersError::Kind::SameAsServerName;
      return std::unexpected(VantrelImportError{VantrelImportError::ServerList{error}});
    }
  }
  with_motd->linked_servers = std::move(*servers);
  auto split = split_importable_users(std::move(users->records));
  source.users = std::move(split.importable);
  source.rejected_name_lines = std::move(split.rejected_lines);
  source.notes = std::move(users->notes);
  source.layout = users->layout;
  source.settings = std::move(*with_motd);
  source.fingerprints.users = sha256_hex(bytes.users);
  source.fingerprints.config = sha256_hex(bytes.config);
  source.fingerprints.servers = sha256_hex(bytes.servers);
  if (bytes.bans) {
    source.fingerprints.bans = sha256_hex(*bytes.bans);
  }
  if (bytes.motd) {
    source.fingerprints.motd = sha256_hex(*bytes.motd);
  }
  return source;
}

} // namespace kestrum
