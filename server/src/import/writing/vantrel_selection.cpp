/*
 * Works out what an import of the reviewed files would do to the database, without changing it.
 * select_vantrel_import reads the present accounts and settings, parses and plans the source, then
 * fills one selection part by part for the chosen targets. The later parts read the source, files
 * and plan already stored in that selection, so those must be moved in first. The fingerprint and
 * the report are both derived from the finished selection and query nothing further, which keeps
 * them consistent with each other and with what is later written.
 */
#include "import/writing/vantrel_selection.hpp"

#include <algorithm>

#include "admin_https/sha256_hex.hpp"
#include "dyndns/skerrow_link.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "import/readers/legacy_text.hpp"
#include "import/readers/vantrel_source_items.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/role_labels.hpp"

namespace kestrum {
namespace {

// Looks at the bytes in place without copying, so the vector must outlive the view and must not be
// resized meanwhile.
std::string_view file_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent file gives no value, while an empty file gives an empty view. Callers rely on the
// difference: a required file may be empty but not missing.
std::optional<std::string_view> reviewed_file(const ReviewedFiles& files, std::string_view name) {
  const auto found = files.find(std::string(name));
  if (found == files.end()) {
    return std::nullopt;
  }
  return file_view(found->second);
}

std::unexpected<VantrelImportError> store_error(AccountStoreError error) {
  return std::unexpected(import_error_from_store(std::move(error)));
}

// Present accounts by name key: stored name and level.
std::expected<std::map<std::string, ExistingImportAccount>, VantrelImportError>
read_present_accounts(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return store_error(std::move(connection.error()));
  }
  // The join leaves out accounts whose presence row is missing or not 1. Importing a user under
  // such a name is counted as an addition, not as an overwrite.
  auto statement = connection->prepare(
      "SELECT users.username_key, users.username, users.level FROM users JOIN "
      "registration_presence ON registration_presence.user_id = users.id WHERE "
      "registration_presence.present = 1");
  if (!statement) {
    return store_error(AccountStoreError(std::move(statement.error())));
  }
  std::map<std::string, ExistingImportAccount> present;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return store_error(AccountStoreError(std::move(row.error())));
    }
    // A successful step without a row is the end of the result, and the only way out of the loop
    // with the map.
    if (!*row) {
      return present;
    }
    auto key = statement->read_text(0);
    auto name = statement->read_text(1);
    auto level = statement->read_int64(2);
    // One unreadable column fails the whole read. Skipping the row would hide an account that the
    // import might overwrite.
    if (!key || !name || !level) {
      return store_error(AccountStoreError::of(AccountStoreError::Kind::InvalidStoredAccount));
    }
    present[std::move(*key)] =
        ExistingImportAccount{std::move(*name), static_cast<std::uint8_t>(*level)};
  }
}

std::expected<std::set<std::string>, VantrelImportError> read_ban_masks(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return store_error(std::move(connection.error()));
  }
  auto statement = connection->prepare(kBanKeys);
  if (!statement) {
    return store_error(AccountStoreError(std::move(statement.error())));
  }
  auto masks = collect_ban_keys(*statement);
  if (!masks) {
    return store_error(std::move(masks.error()));
  }
  return std::move(*masks);
}

// Divides the users between `selected` and `not_imported`, giving refused ones a reason and a
// line. Lines already refused while reading the source come first, then the remaining users are
// judged one by one. Expects the source, files and plan of `selection` to be filled.
UserSelection select_import_users(const VantrelImportSelection& selection,
                                  const std::map<std::string, ExistingImportAccount>& present) {
  const auto& source = selection.source;
  const auto& prepared = selection.prepared;
  UserSelection users;
  for (const auto& note : source.notes) {
    // A note of this kind does not by itself keep a line out of the import; the other kinds do.
    if (note.kind != UsersFileNote::Kind::UnusablePassword) {
      users.not_imported.push_back(NotImportedUserEntry{
          read_users_file_line(selection.files, note.line), std::string(note_code(note.kind)),
          note.line});
    }
  }
  for (const auto line : source.rejected_name_lines) {
    // The name is read back from the file by line number and may be absent when that line has no
    // usable first field.
    users.not_imported.push_back(
        NotImportedUserEntry{read_users_file_line(selection.files, line), "invalid-name", line});
  }
  const bool two_byte = prepared.plan.settings.runtime.allow_two_byte_username;
  const auto& reserved = prepared.users.reserved_name_lines;
  for (std::size_t index = 0; index < source.users.size(); ++index) {
    const auto& user = source.users[index];
    // The name rule comes before the reserved-name rule, so a user who fails both is listed once,
    // with the name refusal.
    if (const auto refusal = import_name_refusal(user.name, two_byte)) {
      users.not_imported.push_back(NotImportedUserEntry{user.name, std::string(*refusal), user.line});
      continue;
    }
    if (std::ranges::find(reserved, user.line) != reserved.end()) {
      users.not_imported.push_back(NotImportedUserEntry{user.name, "reserved-name", user.line});
      continue;
    }
    // Matching ignores case: "Alice" in the file finds the present account with the key "alice".
    // The entry in `existing` keeps that account's stored name and level.
    const auto key = encoding::unicode_lowercase(user.name);
    if (const auto existing = present.find(key); existing != present.end()) {
      users.existing[key] = existing->second;
    }
    // Stores the position in the source list, not the line number.
    users.selected.push_back(index);
    // Only reached by users that were accepted, so the cleared lines of refused users do not enter
    // the count in the report.
    if (std::ranges::find(prepared.users.cleared_leech_lines, user.line) !=
        prepared.users.cleared_leech_lines.end()) {
      users.cleared_leech_lines.push_back(user.line);
    }
  }
  // Brings the separately gathered refusals into file order. Being stable, the sort leaves entries
  // for the same line in the order they were added.
  std::ranges::stable_sort(users.not_imported, {}, &NotImportedUserEntry::line);
  std::ranges::sort(users.cleared_leech_lines);
  return users;
}

std::expected<void, VantrelImportError> select_bans(VantrelImportSelection& selection,
                                                    const Database& database) {
  auto masks = read_ban_masks(database);
  if (!masks) {
    return std::unexpected(masks.error());
  }
  // A set, so a stored ban matched by two source bans is listed once as replaced, although both
  // keys go into `ban_keys`.
  std::set<std::string> replaced;
  for (const auto& ban : selection.source.bans.bans) {
    auto key = ban_sync_record_target(ban.row);
    if (masks->contains(key)) {
      // Copied here before the key is moved away below; the two steps cannot be swapped.
      replaced.insert(key);
    }
    selection.ban_keys.push_back(std::move(key));
  }
  // Leaves the replaced keys in ascending order, whatever the order of the source file.
  selection.replaced_bans.assign(replaced.begin(), replaced.end());
  return {};
}

std::expected<void, VantrelImportError> select_links(VantrelImportSelection& selection,
                                                     const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return store_error(std::move(connection.error()));
  }
  auto stored = list_linked_server_addresses(*connection);
  if (!stored) {
    return std::unexpected(VantrelImportError{
        VantrelImportError::TargetLinkSettings{ImportErrorSource{error_debug(stored.error())}}});
  }
  std::set<std::string> replaced;
  for (const auto& planned : selection.prepared.plan.linked_servers) {
    const auto& server = planned.server;
    // Host "alpha" with port 8888 gives "alpha:8888". This text goes into the fingerprint and is
    // compared again during the write, while the lookup below uses host and port as a pair.
    auto key = server.host + ":" + std::to_string(server.port);
    if (stored->contains({server.host, server.port})) {
      replaced.insert(key);
    }
    selection.link_keys.push_back(std::move(key));
  }
  selection.replaced_links.assign(replaced.begin(), replaced.end());
  return {};
}

// The channel definitions with their message files, narrowed to the choice.
std::expected<ChannelImport, VantrelImportError>
read_selected_channels(const ReviewedFiles& files, const std::optional<std::set<std::string>>& choice) {
  const auto text = reviewed_file(files, "channels");
  // The channels file is required only on this path, which is taken when channels are among the
  // targets.
  if (!text) {
    return std::unexpected(VantrelImportError{VantrelImportError::ReadFile{
        "channels", std::make_error_code(std::errc::no_such_file_or_directory)}});
  }
  auto read = import_vantrel_channels(*text, collect_channel_motd_files(files));
  if (!read) {
    return std::unexpected(VantrelImportError{VantrelImportError::Channels{std::move(read.error())}});
  }
  // Stays unset when the caller made no choice. A choice that is present but empty is an error
  // instead, so it cannot be mistaken for no choice.
  std::optional<std::set<std::string, std::less<>>> wanted;
  if (choice) {
    if (choice->empty()) {
      return std::unexpected(VantrelImportError{VantrelImportError::NoChannelSelected{}});
    }
    // The two sets differ in their comparator and are distinct types, so the names are copied
    // across.
    wanted.emplace(choice->begin(), choice->end());
  }
  // Only the channel list is moved out and put back narrowed; the other results of the read, such
  // as the layout, stay in `read`.
  auto kept = filter_selected_channels(wanted, std::move(read->channels));
  if (!kept) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::UnknownChannel{std::move(kept.error().name)}});
  }
  read->channels = std::move(*kept);
  return std::move(*read);
}

// The dynamic DNS link's primary host, which names the server the imported settings
// describe; none when the link has no host.
std::expected<std::optional<std::string>, VantrelImportError>
read_skerrow_primary_host(const Database& database) {
  auto state = SkerrowLink::load_state(database);
  if (!state) {
    return std::unexpected(VantrelImportError{
        VantrelImportError::SkerrowLinkUnreadable{ImportErrorSource{error_debug(state.error())}}});
  }
  return std::move(state->primary);
}

// The console user name and the level names of the planned settings, in that order: the
// first one whose name key an account already has stops the import, as that account
// would lose its name to the setting.
std::expected<void, VantrelImportError>
check_reserved_setting_names(const OpenNapRuntimeSettings& planned,
                             const std::map<std::string, ExistingImportAccount>& present) {
  // Looks only at accounts already in the database. Users in the import file that carry a reserved
  // name are turned away separately, in select_import_users.
  for (auto& entry : reserved_name_entries(planned)) {
    if (present.contains(entry.key)) {
      return std::unexpected(VantrelImportError{VantrelImportError::SettingNameRegistered{
          std::string(entry.source), std::move(entry.key)}});
    }
  }
  return {};
}

// Keeps the given order, and an empty list becomes an empty array.
JsonValue report_lines(const std::vector<std::uint64_t>& lines) {
  JsonValue::Array array;
  for (const auto line : lines) {
    array.emplace_back(line);
  }
  return array;
}

JsonValue report_texts(const std::vector<std::string>& texts) {
  JsonValue::Array array;
  for (const auto& text : texts) {
    array.emplace_back(text);
  }
  return array;
}

} // namespace

// The other targets, which are users, bans and linked servers, are those that
// run_import_users_transaction writes directly.
bool import_needs_restart(const std::set<ImportTarget>& targets) {
  return targets.contains(ImportTarget::Settings) || targets.contains(ImportTarget::Channels);
}

std::optional<std::string> read_users_file_line(const ReviewedFiles& files, std::uint64_t line) {
  const auto text = reviewed_file(files, "users");
  if (!text || line == 0) {
    return std::nullopt;
  }
  std::string_view rest = *text;
  for (std::uint64_t number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    std::string_view current = rest.substr(0, end);
    // Without a newline this was the last line; clearing `rest` ends the loop and avoids adding 1
    // to npos.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (number != line) {
      continue;
    }
    // A carriage return is dropped only as part of a line ending. On a last line without a newline
    // it stays in the text.
    if (end != std::string_view::npos && current.ends_with('\r')) {
      current.remove_suffix(1);
    }
    const auto fields = split_legacy_fields(current);
    if (fields.empty() || fields.front().empty()) {
      return std::nullopt;
    }
    // The file is in the Japanese code page 932. The lossy decoding still yields text to show when
    // some bytes are not valid.
    return encoding::decode_cp932_lossy(fields.front());
  }
  return std::nullopt;
}

std::expected<VantrelImportSelection, VantrelImportError>
select_vantrel_import(const ReviewedFiles& files, const std::set<ImportTarget>& targets,
                      const Database& database, std::int64_t now,
                      const std::optional<std::set<std::string>>& channels) {
  VantrelSourceBytes bytes;
  // These three files are needed whatever the targets are, even for an import of bans alone. The
  // first one missing in this order is the one reported.
  const std::array<std::pair<std::string_view, std::string_view*>, 3> required{
      {{"users", &bytes.users}, {"config", &bytes.config}, {"servers", &bytes.servers}}};
  for (const auto& [name, slot] : required) {
    const auto text = reviewed_file(files, name);
    if (!text) {
      return std::unexpected(VantrelImportError{VantrelImportError::ReadFile{
          std::string(name), std::make_error_code(std::errc::no_such_file_or_directory)}});
    }
    *slot = *text;
  }
  // Optional files: a missing one is passed on as no value. The views point into `files`, which
  // must stay unchanged until parsing is done.
  bytes.bans = reviewed_file(files, "bans");
  bytes.motd = reviewed_file(files, "motd");

  // Read even when users are not a target, because the check of the setting names needs the
  // accounts as well.
  auto present = read_present_accounts(database);
  if (!present) {
    return std::unexpected(present.error());
  }
  auto current = load_open_nap_settings_if_initialized(database);
  if (!current) {
    return std::unexpected(VantrelImportError{
        VantrelImportError::TargetSettings{ImportErrorSource{error_debug(current.error())}}});
  }
  if (!*current && !targets.contains(ImportTarget::Settings)) {
    // Only the imported configuration could stand in for the settings the rest of the
    // import is planned on.
    return std::unexpected(VantrelImportError{VantrelImportError::SettingsNotInitialized{}});
  }
  // The stored settings go in when there are any. The server name is looked up only for a settings
  // import, so an unreadable link does not stop the other targets.
  VantrelConfigInputs inputs;
  inputs.current = std::move(*current);
  if (targets.contains(ImportTarget::Settings)) {
    auto host = read_skerrow_primary_host(database);
    if (!host) {
      return std::unexpected(std::move(host.error()));
    }
    inputs.server_name = std::move(*host);
  }
  auto source = parse_vantrel_source(bytes, inputs, now);
  if (!source) {
    return std::unexpected(source.error());
  }
  std::optional<ChannelImport> imported_channels;
  if (targets.contains(ImportTarget::Channels)) {
    auto read = read_selected_channels(files, channels);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    imported_channels = std::move(*read);
  }
  // Must run before `source` is moved into the selection below, since planning reads it.
  auto prepared = prepare_vantrel_import(*source, database, imported_channels);
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  VantrelImportSelection selection;
  selection.targets = targets;
  // A copy, so the selection owns the bytes it was made from and the report can later compute
  // digests of exactly those.
  selection.files = files;
  selection.source = std::move(*source);
  selection.prepared = std::move(*prepared);
  selection.channels = std::move(selection.prepared.channels);
  // Moving from an optional leaves it engaged with a moved-from value. The reset makes
  // `selection.channels` the one place that holds the channels.
  selection.prepared.channels.reset();
  if (targets.contains(ImportTarget::Settings)) {
    // A settings import that would take a present account's name ends here, before settings are
    // selected.
    if (auto free = check_reserved_setting_names(selection.prepared.plan.settings.runtime, *present);
        !free) {
      return std::unexpected(std::move(free.error()));
    }
    auto settings =
        select_import_settings(selection.prepared.plan, selection.prepared.user_id_blacklist);
    if (!settings) {
      return std::unexpected(settings.error());
    }
    selection.settings = std::move(*settings);
  }
  if (targets.contains(ImportTarget::Users)) {
    // Takes the selection built so far as input and returns the users part, which is assigned only
    // after the function is done reading.
    selection.users = select_import_users(selection, *present);
  }
  if (targets.contains(ImportTarget::Bans)) {
    if (auto done = select_bans(selection, database); !done) {
      return std::unexpected(done.error());
    }
  }
  if (targets.contains(ImportTarget::Links)) {
    if (auto done = select_links(selection, database); !done) {
      return std::unexpected(done.error());
    }
  }
  return selection;
}

// Reduces the selection to names, levels, lines and keys. Passwords, points and transfer counts
// are left out, so a change in those alone gives the same fingerprint. Users keep the order of the
// selection.
Fingerprint build_import_fingerprint(const VantrelImportSelection& selection) {
  Fingerprint fingerprint;
  if (selection.settings) {
    fingerprint.settings = selection.settings->overwritten;
  }
  if (selection.users) {
    for (const auto index : selection.users->selected) {
      const auto& user = selection.source.users[index];
      fingerprint.users.push_back(FingerprintUser{user.name, user.level});
    }
    for (const auto& entry : selection.users->not_imported) {
      // Refused users enter by line only; the reason for the refusal does not affect the result.
      fingerprint.not_imported_users.push_back(entry.line);
    }
  }
  // Filled only when bans were selected and empty otherwise, so no test of the targets is needed.
  // The link keys below work the same way.
  fingerprint.bans = selection.ban_keys;
  if (selection.channels) {
    for (const auto& channel : selection.channels->planned) {
      fingerprint.channels.push_back(channel.definition.name());
    }
  }
  fingerprint.links = selection.link_keys;
  return fingerprint;
}

// Describes the import as JSON for the audit row. The parts for settings, users, bans, channels
// and links are present only when selected, so a missing part means "not imported" and not
// "nothing found".
JsonValue build_vantrel_import_report(const VantrelImportSelection& selection,
                                      std::string_view backup_file) {
  JsonValue::Object report;
  JsonValue::Array targets;
  for (const auto target : selection.targets) {
    targets.emplace_back(JsonCodec<ImportTarget>::word(target));
  }
  report["targets"] = std::move(targets);
  JsonValue::Object digests;
  // Digests cover these files whenever they were supplied, including those whose target was not
  // chosen, because the source was parsed from them. A file that was not supplied gets no entry.
  for (const auto* name : {"users", "config", "servers", "bans", "motd"}) {
    if (const auto bytes = reviewed_file(selection.files, name)) {
      digests[name] = sha256_hex(*bytes);
    }
  }
  if (selection.channels) {
    // Only message files of planned channels are listed: a channel "#lobby" leads to
    // "chmotd.#lobby". Files of channels left out of the choice get no digest, and a channel
    // without a message file is passed over.
    std::vector<std::string> used{"channels"};
    for (const auto& channel : selection.channels->planned) {
      used.push_back("chmotd." + channel.definition.name());
    }
    for (const auto& name : used) {
      if (const auto bytes = reviewed_file(selection.files, name)) {
        digests[name] = sha256_hex(*bytes);
      }
    }
  }
  report["fileSha256"] = std::move(digests);
  report["backupFile"] = backup_file;
  if (selection.settings) {
    report["settings"] = JsonValue::Object{
        {"channelsToCreate", selection.settings->channels_to_create},
        {"overwritten", report_texts(selection.settings->overwritten)},
        {"warnings", report_texts(selection.settings->warnings)},
    };
  }
  if (selection.users) {
    const auto& users = *selection.users;
    std::vector<std::uint64_t> not_imported;
    for (const auto& entry : users.not_imported) {
      not_imported.push_back(entry.line);
    }
    std::vector<std::uint64_t> reissue;
    for (const auto index : users.selected) {
      // These are the users for whom prepare_import_passwords makes up an unusable password, so
      // they need a new one before they can log in.
      if (!selection.source.users[index].password) {
        reissue.push_back(selection.source.users[index].line);
      }
    }
    const auto layout = selection.source.layout;
    // With 10 selected users of whom 3 have a present account, this gives imported 10, overwritten
    // 3 and added 7. An entry in `existing` is only made for a user who is also selected, so the
    // subtraction cannot go below zero.
    report["users"] = JsonValue::Object{
        {"added", users.selected.size() - users.existing.size()},
        {"clearedLeechActivity", users.cleared_leech_lines.size()},
        {"imported", users.selected.size()},
        {"layout", layout ? JsonValue(layout_word(*layout)) : JsonValue(nullptr)},
        {"notImportedLines", report_lines(not_imported)},
        {"overwritten", users.existing.size()},
        {"passwordReissueLines", report_lines(reissue)},
    };
  }
  if (selection.targets.contains(ImportTarget::Bans)) {
    const auto& bans = selection.source.bans;
    // Duplicate and expired lines come from reading the source and are listed apart from the
    // counts, which rest on the bans that were kept.
    report["bans"] = JsonValue::Object{
        {"added", selection.ban_keys.size() - selection.replaced_bans.size()},
        {"duplicateLines", report_lines(bans.duplicate_lines)},
        {"expiredLines", report_lines(bans.expired_lines)},
        {"imported", selection.ban_keys.size()},
        {"overwritten", selection.replaced_bans.size()},
    };
  }
  // Set only when channels are a target. The counts are taken from the plan, after the choice of
  // channels has been applied.
  if (selection.channels) {
    const auto& channels = *selection.channels;
    const auto imported = channels.planned.size();
    const auto overwritten = channels.merge.replaced.size();
    report["channels"] = JsonValue::Object{
        {"added", imported - overwritten},
        {"imported", imported},
        {"layout", channels.layout ? JsonValue(layout_word(*channels.layout)) : JsonValue(nullptr)},
        {"overwritten", overwritten},
    };
  }
  if (selection.targets.contains(ImportTarget::Links)) {
    // A replaced key is recorded only together with a link key, so `added` cannot wrap: 4 links
    // with 1 replaced give 3 added.
    report["links"] = JsonValue::Object{
        {"added", selection.link_keys.size() - selection.replaced_links.size()},
        {"imported", selection.link_keys.size()},
        {"overwritten", selection.replaced_links.size()},
    };
  }
  return report;
}

} // namespace kestrum
