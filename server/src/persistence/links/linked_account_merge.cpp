#include "persistence/links/linked_account_merge.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/account_row_operations.hpp"
#include "persistence/accounts/account_version.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// The local account of a name key, whatever its presence. Columns: id, username,
// password_ciphertext, password_kind, credential_encoding, level, downloads, uploads,
// last_ipv4, last_seen, state_bits, created, created_by, last_set_by, present,
// deleted_at, whether the link-sync row exists, changed_at, claimed_at, registered_at.
constexpr std::string_view kLocalLinkedAccount =
    "SELECT users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, "
    "user_link_sync.credential_encoding, users.level, user_link_sync.downloads, "
    "user_link_sync.uploads, user_link_sync.last_ipv4, user_link_sync.last_seen, "
    "user_link_sync.state_bits, user_link_sync.created, user_link_sync.created_by, "
    "user_link_sync.last_set_by, registration_presence.present, users.deleted_at, "
    "user_link_sync.user_id IS NOT NULL, user_link_sync.changed_at, user_link_sync.claimed_at, "
    "user_link_sync.registered_at FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id LEFT JOIN user_link_sync ON user_link_sync.user_id "
    "= users.id WHERE users.username_key = ?1";

struct LocalAccount {
  std::string id;
  std::string username;
  std::optional<std::string> sealed;
  std::string password_kind;
  std::string encoding;
  std::int64_t level = 0;
  std::int64_t counters[6]{}; // downloads, uploads, last_ipv4, last_seen, state_bits, created
  std::string created_by;
  std::string last_set_by;
  bool present = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t changed_at = 0;
  std::int64_t claimed_at = 0;
  std::int64_t registered_at = 0;

  [[nodiscard]] std::int64_t last_seen() const noexcept { return counters[3]; }
  [[nodiscard]] std::int64_t state_bits() const noexcept { return counters[4]; }
  [[nodiscard]] std::int64_t created() const noexcept { return counters[5]; }
};

std::expected<std::optional<LocalAccount>, AccountStoreError>
load_local_account(Connection& connection, std::string_view key) {
  const auto read = [](const Statement& row) -> std::expected<LocalAccount, AccountStoreError> {
    const auto link_sync_row = row.read_int64(16);
    if (!link_sync_row) {
      return store_failure(std::move(link_sync_row.error()));
    }
    auto id = row.read_blob(0);
    if (!id || id->size() != 16 || *link_sync_row != 1) {
      return store_failure(Kind::InvalidStoredAccount);
    }
    LocalAccount local;
    local.id = std::move(*id);
    auto name = row.read_text(1);
    auto sealed = row.read_optional_blob(2);
    auto kind = row.read_text(3);
    auto encoding = row.read_text(4);
    auto level = row.read_int64(5);
    auto created_by = row.read_text(12);
    auto last_set_by = row.read_text(13);
    auto present = row.read_int64(14);
    auto deleted_at = row.read_optional_int64(15);
    auto changed_at = row.read_int64(17);
    auto claimed_at = row.read_int64(18);
    auto registered_at = row.read_int64(19);
    if (!name || !sealed || !kind || !encoding || !level || !created_by || !last_set_by ||
        !present || !deleted_at || !changed_at || !claimed_at || !registered_at ||
        *changed_at < 0 || *claimed_at < 0 || *registered_at < 0) {
      return store_failure(Kind::InvalidSchema);
    }
    local.changed_at = *changed_at;
    local.claimed_at = *claimed_at;
    local.registered_at = *registered_at;
    for (int i = 0; i < 6; ++i) {
      auto counter = row.read_int64(6 + i);
      if (!counter) {
        return store_failure(Kind::InvalidSchema);
      }
      local.counters[i] = *counter;
    }
    local.username = std::move(*name);
    local.sealed = std::move(*sealed);
    local.password_kind = std::move(*kind);
    local.encoding = std::move(*encoding);
    local.level = *level;
    local.created_by = std::move(*created_by);
    local.last_set_by = std::move(*last_set_by);
    local.present = *present == 1;
    local.deleted_at = *deleted_at;
    return local;
  };
  return find_first_row(connection, kLocalLinkedAccount, read, key);
}

// The record's counters and creation time as stored (each at most 2^63 - 1).
struct MergeCounters : LinkSyncCounters {
  std::int64_t created = 0;
};

std::optional<MergeCounters> record_counters(const LinkedAccountRecord& record) {
  const std::optional<LinkSyncCounters> stored = stored_link_sync_counters(record);
  if (!stored || record.created > kLargestStoredInteger) {
    return std::nullopt;
  }
  return MergeCounters{*stored, static_cast<std::int64_t>(record.created)};
}

// What a written row records of where it came from, and the version it takes.
struct Provenance {
  std::int64_t created = 0;
  std::string created_by;
  std::string last_set_by;
};
// 0 for a registration time the record does not know: the one stored stays.
struct RecordVersion {
  std::int64_t changed_at = 0;
  std::int64_t claimed_at = 0;
  std::int64_t registered_at = 0;
};

// Writes the record's password, counters and provenance into an existing account: the
// users row (name, the pending hash, level, updated at R) and the link-sync row (the
// sealed credential).
std::expected<void, AccountStoreError> write_password_rows(Connection& connection,
                                                           const std::string& id,
                                                           const LinkedAccountRecord& record,
                                                           const MergeCounters& c,
                                                           std::string_view sealed,
                                                           const Provenance& provenance,
                                                           const RecordVersion& version,
                                                           bool restoring) {
  // A restored account is created anew: at the record's creation time, or now when the
  // record carries none.
  auto done_users =
      restoring
          ? execute(connection,
                    "UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', "
                    "level = ?3, enabled = 1, created_at = COALESCE(NULLIF(?6, 0), unixepoch()), "
                    "updated_at = ?4, created_by = '' WHERE id = ?5",
                    record.username, kPendingPasswordHash, record.level, c.last_seen, as_blob(id),
                    provenance.created)
          : execute(connection,
                    "UPDATE users SET username = ?1, password_hash = ?2, password_kind = 'normal', "
                    "level = ?3, updated_at = ?4, created_by = '' WHERE id = ?5",
                    record.username, kPendingPasswordHash, record.level, c.last_seen, as_blob(id));
  if (!done_users) {
    return store_failure(std::move(done_users.error()));
  }
  if (auto done = execute(connection,
                          "UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding "
                          "= 'rozuzudo_encoded', downloads = MAX(downloads, ?2), uploads = "
                          "MAX(uploads, ?3), last_ipv4 = ?4, "
                          "last_seen = ?5, state_bits = ?6, created = ?7, created_by = ?8, "
                          "last_set_by = ?9, changed_at = ?11, claimed_at = ?12, registered_at = "
                          "CASE WHEN ?14 THEN ?13 ELSE COALESCE(NULLIF(?13, 0), registered_at) "
                          "END WHERE user_id = ?10",
                          as_blob(sealed), c.downloads, c.uploads, c.last_ipv4, c.last_seen,
                          c.state_bits, provenance.created, provenance.created_by,
                          provenance.last_set_by, as_blob(id), version.changed_at,
                          version.claimed_at, version.registered_at,
                          std::int64_t{restoring ? 1 : 0});
      !done) {
    return store_failure(std::move(done.error()));
  }
  return {};
}

std::expected<void, AccountStoreError> create_linked_account(Connection& connection,
                                                             const std::string& id,
                                                             const std::string& key,
                                                             const LinkedAccountRecord& record,
                                                             const MergeCounters& c,
                                                             std::string_view sealed,
                                                             const Provenance& provenance,
                                                             const RecordVersion& version) {
  // Created at the record's creation time, or now when the record carries none.
  return insert_account_rows(
      connection, NewAccountRows{.user_id = id,
                                 .username = record.username,
                                 .username_key = key,
                                 .password_hash = kPendingPasswordHash,
                                 .level = record.level,
                                 .created_at = provenance.created != 0
                                                   ? std::optional<std::int64_t>(provenance.created)
                                                   : std::nullopt,
                                 .updated_at = c.last_seen,
                                 .sealed_password = sealed,
                                 .counters = c,
                                 .link_created = provenance.created,
                                 .link_created_by = provenance.created_by,
                                 .last_set_by = provenance.last_set_by,
                                 .changed_at = version.changed_at,
                                 .claimed_at = version.claimed_at,
                                 .registered_at = version.registered_at,
                                 .epoch_stamped_points = true});
}

// The password kept: name, level, counters and version from the record; provenance
// merged in (the record's registration time when it knows one, else the stored one) or,
// without provenance, kept as stored but for a registration time the record knows.
std::expected<void, AccountStoreError> update_keeping_password(Connection& connection,
                                                               const LocalAccount& local,
                                                               const LinkedAccountRecord& record,
                                                               const MergeCounters& c,
                                                               const RecordVersion& version,
                                                               bool with_provenance) {
  if (auto done = execute(connection,
                          "UPDATE users SET username = ?1, level = ?2, updated_at = ?3 WHERE id = ?4",
                          record.username, record.level, c.last_seen, as_blob(local.id));
      !done) {
    return store_failure(std::move(done.error()));
  }
  const std::int64_t created = c.created != 0 ? c.created : local.created();
  const Provenance provenance =
      with_provenance
          ? Provenance{created, local.created_by.empty() ? record.created_by : local.created_by,
                       record.last_set_by}
          : Provenance{created, local.created_by, local.last_set_by};
  if (auto done = execute(connection,
                          "UPDATE user_link_sync SET downloads = MAX(downloads, ?1), uploads = "
                          "MAX(uploads, ?2), last_ipv4 = ?3, "
                          "last_seen = ?4, state_bits = ?5, created = ?6, created_by = ?7, "
                          "last_set_by = ?8, changed_at = ?10, claimed_at = ?11, registered_at = "
                          "COALESCE(NULLIF(?12, 0), registered_at) WHERE user_id = ?9",
                          c.downloads, c.uploads, c.last_ipv4, c.last_seen, c.state_bits,
                          provenance.created, provenance.created_by, provenance.last_set_by,
                          as_blob(local.id), version.changed_at, version.claimed_at,
                          version.registered_at);
      !done) {
    return store_failure(std::move(done.error()));
  }
  return {};
}

// The local account as the peer is sent it when it is the newer one.
std::expected<LinkedAccountRecord, AccountStoreError> local_record(const LocalAccount& local,
                                                                   std::string_view link_form) {
  if (!user_level_from_number(local.level)) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  if (std::ranges::any_of(local.counters, [](std::int64_t value) { return value < 0; })) {
    return store_failure(Kind::InvalidSchema);
  }
  const auto counter = [&](int i) { return static_cast<std::uint64_t>(local.counters[i]); };
  return LinkedAccountRecord{
      .level = local.level,
      .username = local.username,
      .password = SecretBytes::copy_of(link_form),
      .created_by = local.created_by,
      .last_set_by = local.last_set_by,
      .downloads = counter(0),
      .uploads = counter(1),
      .last_ipv4 = counter(2),
      .last_seen = counter(3),
      .state_bits = counter(4),
      .created = counter(5),
      .version = static_cast<std::uint64_t>(local.changed_at),
      .claimed_at = static_cast<std::uint64_t>(local.claimed_at),
      .registered_at = static_cast<std::uint64_t>(local.registered_at),
  };
}

// The record's password sealed with the installation secret, wiped when it goes. The
// seal is cheap (no hash is made here: the account's hash is left pending until its first
// login), so it is made under the write lock, only when the merge writes a password.
class WrittenPassword {
public:
  WrittenPassword() = default;
  WrittenPassword(const WrittenPassword&) = delete;
  WrittenPassword& operator=(const WrittenPassword&) = delete;
  ~WrittenPassword() { wipe_secret(sealed_); }

  std::expected<void, AccountStoreError> make(const ApplicationCipher& cipher,
                                              std::string_view password) {
    auto sealed = seal_secret(cipher, password);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    sealed_ = std::move(*sealed);
    return {};
  }
  [[nodiscard]] std::string_view sealed() const noexcept { return sealed_; }

private:
  std::string sealed_;
};

// Two copies of one account can carry the same version: two changes made apart on two
// servers in one millisecond, or two claims of one cleared password. Each server must
// then keep the same one, or the name stays two accounts for good; so the choice reads
// only what both servers see alike of the pair: the earlier claim (when both are
// claims), the one registered first (when both rows know their registration time), then
// the lower level, then the password whose link form sorts first, then the lower state
// bits. True when the record is the one to keep.
bool record_wins_tie(const LocalAccount& local, std::string_view local_password,
                     const LinkedAccountRecord& record) {
  const auto record_claimed = static_cast<std::int64_t>(record.claimed_at);
  if (local.claimed_at > 0 && record_claimed > 0 && local.claimed_at != record_claimed) {
    return record_claimed < local.claimed_at;
  }
  const auto record_registered = static_cast<std::int64_t>(record.registered_at);
  if (local.registered_at > 0 && record_registered > 0 && local.registered_at != record_registered) {
    return record_registered < local.registered_at;
  }
  const auto record_created = static_cast<std::int64_t>(record.created);
  if (local.created() > 0 && record_created > 0 && local.created() != record_created) {
    return record_created < local.created();
  }
  if (local.level != record.level) {
    return record.level < local.level;
  }
  if (record.password->view() != local_password) {
    return record.password->view() < local_password;
  }
  return static_cast<std::int64_t>(record.state_bits) < local.state_bits();
}

// The state bits the account's holder sees: the muzzle and the cloak.
constexpr auto kHeldStateBits = static_cast<std::int64_t>(kMuzzledStateBit | kCloakedStateBit);

} // namespace

std::expected<LinkedAccountMerge, AccountStoreError>
merge_linked_account(const Database& db, LinkedAccountRecord record, bool with_provenance,
                     const LinkedAccountExtras& extras) {
  if (auto name = validate_user_name(record.username, allow_two_byte_username()); !name) {
    return store_failure(Kind::InvalidAccountInput);
  }
  if (!record.password) {
    return store_failure(Kind::InvalidAccountInput);
  }
  const std::string_view password = record.password->view();
  if (password.empty() || !encoding::is_printable_utf8(password) ||
      !password_bytes_storable(password)) {
    return store_failure(Kind::InvalidPassword);
  }
  const std::optional<MergeCounters> counters = record_counters(record);
  if (!counters) {
    return store_failure(Kind::InvalidAccountInput);
  }
  // Without provenance only the registration time is taken (a summary carries it, or 0).
  const Provenance provenance = with_provenance
                                    ? Provenance{counters->created, record.created_by,
                                                 record.last_set_by}
                                    : Provenance{counters->created, {}, {}};
  const std::string key = encoding::unicode_lowercase(record.username);
  // A leased connection: with no hash to make, opening a connection (the schema parsed
  // again, and the write-ahead log's index torn down when the last one closes) would be
  // most of a merge's cost, and an initial sync runs tens of thousands of them.
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  auto cipher = get_or_create_application_secret(*lease);
  if (!cipher) {
    return std::unexpected(std::move(cipher.error()));
  }

  // The record's version, and whether it is a claim's.
  const RecordVersion version{
      static_cast<std::int64_t>(record.version != 0 ? std::min(record.version, kLargestStoredInteger)
                                                    : version_of_last_seen(record.last_seen)),
      static_cast<std::int64_t>(std::min(record.claimed_at, kLargestStoredInteger)),
      static_cast<std::int64_t>(std::min(record.registered_at, kLargestStoredInteger))};
  const std::int64_t r = version.changed_at;
  WrittenPassword written;
  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return std::unexpected(std::move(clock.error()));
  }
  Connection* const connection = &lease->connection();
  auto immediate = Transaction::immediate(*connection);
  if (!immediate) {
    return store_failure(std::move(immediate.error()));
  }
  // Leaving this scope without the commit rolls the transaction back (before the lease
  // hands the connection back).
  Transaction& transaction = *immediate;
  auto stored = load_local_account(*connection, key);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const auto commit = [&]() -> std::expected<void, AccountStoreError> {
    if (auto committed = transaction.commit(); !committed) {
      return store_failure(std::move(committed.error()));
    }
    return {};
  };
  LinkedAccountMerge merge;
  // The extras go into the same transaction: a failure there rolls the merge back.
  const auto take_extras = [&](std::string_view id, bool take_address,
                               bool reset) -> std::expected<void, AccountStoreError> {
    auto taken = apply_linked_account_extras(*connection, id, extras, take_address, reset);
    if (!taken) {
      return std::unexpected(std::move(taken.error()));
    }
    merge.balance_taken = *taken;
    return {};
  };

  if (!*stored || !(*stored)->present) {
    std::string id;
    if (!*stored) {
      const std::optional<std::string> drawn = random_uuid_v4();
      if (!drawn) {
        return store_failure(Kind::Storage);
      }
      id = *drawn;
    } else {
      const LocalAccount& local = **stored;
      // The deletion's version: the one it gave the row (a row without one: its time).
      // Not the later of the two: a deletion that came over a link is dated after the
      // copy it removed, not at the moment it arrived.
      const bool deleted = local.deleted_at && *local.deleted_at >= 1;
      const std::int64_t deletion =
          !deleted ? 0
          : local.changed_at > 0
              ? local.changed_at
              : static_cast<std::int64_t>(
                    version_of_last_seen(static_cast<std::uint64_t>(*local.deleted_at)));
      if (deleted && deletion >= r) {
        if (auto done = commit(); !done) {
          return std::unexpected(std::move(done.error()));
        }
        merge.local_deletion_newer = true;
        return merge;
      }
      id = local.id;
    }
    if (auto made = written.make(*cipher, password); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (!*stored) {
      if (auto done = create_linked_account(*connection, id, key, record, *counters, written.sealed(),
                                            provenance, version);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    } else {
      if (auto reset = reset_account_for_reuse(*connection, id, "", true); !reset) {
        return std::unexpected(std::move(reset.error()));
      }
      if (auto done = write_password_rows(*connection, id, record, *counters, written.sealed(),
                                          provenance, version, true);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
      if (auto present = restore_registration_presence(*connection, id); !present) {
        return std::unexpected(std::move(present.error()));
      }
    }
    if (auto taken = take_extras(id, true, true); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (auto done = commit(); !done) {
      return std::unexpected(std::move(done.error()));
    }
    merge.account_id = account_id_from_bytes(id);
    merge.applied = true;
    merge.changed = true;
    // The account is the record's whole: its balance is no news beside it.
    merge.balance_taken = false;
    return merge;
  }

  const LocalAccount& local = **stored;
  const bool raw = local.encoding == kRawCredentialEncoding;
  if (!raw && local.encoding != kRozuzudoCredentialEncoding) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  if (auto kind = validate_password_kind(local.password_kind, !raw); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (!local.sealed) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  auto opened = open_sealed_secret(*cipher, *local.sealed);
  if (!opened) {
    return store_failure(Kind::InvalidCiphertext);
  }
  std::string link_form = encode_link_credential_text(opened->view(), !raw);
  const WipeSecretOnExit link_form_wiped(link_form);
  const bool same_password = link_form == password;
  const std::int64_t s = local.changed_at;
  merge.account_id = account_id_from_bytes(local.id);
  // Which of the two is the newer: by version, and at one version, when they differ in
  // password, level, muzzle or cloak, by the rule both servers apply alike
  // (record_wins_tie).
  const bool same_account = same_password && local.level == record.level &&
                            (local.state_bits() & kHeldStateBits) ==
                                (static_cast<std::int64_t>(record.state_bits) & kHeldStateBits);
  const bool tie = r == s && !same_account;
  const bool take_record = r > s || (tie && record_wins_tie(local, link_form, record));
  const bool keep_local = r < s || (tie && !take_record);
  // Transfer totals only grow, each server counting its own sessions: whichever account
  // is kept, both sides end with the larger of each count.
  merge.totals_raised = counters->downloads > local.counters[0] || counters->uploads > local.counters[1];
  if (merge.totals_raised && !take_record) {
    if (auto raised = execute(*connection,
                              "UPDATE user_link_sync SET downloads = MAX(downloads, ?1), uploads = "
                              "MAX(uploads, ?2) WHERE user_id = ?3",
                              counters->downloads, counters->uploads, as_blob(local.id));
        !raised) {
      return store_failure(std::move(raised.error()));
    }
  }
  // Two registrations of the name (told apart by the millisecond when both servers know
  // it, else by the second), or two copies of one version: one replaces the other.
  const bool two_registrations =
      local.registered_at > 0 && record.registered_at > 0
          ? static_cast<std::uint64_t>(local.registered_at) != record.registered_at
          : local.created() > 0 && record.created > 0 &&
                static_cast<std::uint64_t>(local.created()) != record.created;
  const bool conflict = (take_record || keep_local) && (tie || two_registrations);
  const std::string conflict_name = conflict ? record.username : std::string();
  if (take_record && !same_password) {
    if (auto made = written.make(*cipher, password); !made) {
      return std::unexpected(std::move(made.error()));
    }
    // A record without provenance keeps what is stored but for a registration time it
    // knows (a summary of two registrations brings the winner's).
    const Provenance written_provenance =
        with_provenance ? provenance
                        : Provenance{counters->created != 0 ? counters->created : local.created(),
                                     local.created_by, local.last_set_by};
    if (auto done = write_password_rows(*connection, local.id, record, *counters, written.sealed(),
                                        written_provenance, version, false);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto taken = take_extras(local.id, true, true); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    merge.record = std::move(record);
    merge.applied = true;
    merge.changed = true;
    merge.password_replaced = true;
  } else if (take_record) {
    if (auto done = update_keeping_password(*connection, local, record, *counters, version,
                                            with_provenance);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto taken = take_extras(local.id, true, false); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    merge.applied = true;
    merge.changed = true;
  } else if (same_password) {
    if (auto taken = take_extras(local.id, false, false); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    merge.applied = !keep_local;
  }
  if (auto done = commit(); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (conflict) {
    DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT")
        .field("user", conflict_name)
        .field("kept", take_record ? "peer" : "here")
        .emit();
  }
  if (keep_local) {
    // Built after the commit: a bad stored value fails the answer, not the merge.
    auto answer = local_record(local, link_form);
    if (!answer) {
      return std::unexpected(std::move(answer.error()));
    }
    merge.record = std::move(*answer);
  }
  return merge;
}

} // namespace kestrum
