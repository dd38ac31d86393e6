/*
 * Keeps the certificate service's state as one JSON text in a settings row and works out when the
 * next check is due. A load goes from text to tree to Stored and then folds the single-host keys
 * into hosts; a store encodes the whole state and lays its keys over the tree the row holds at
 * that moment. Both read through read_state_tree, so text that is not JSON stops either one, while
 * JSON of the wrong shape stops only a load.
 */
#include "admin_https/admin_https_state.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "json/json_read_error.hpp"
#include "json/json_value.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace admin_https {

const JsonDocumentType<StoredCertificate>& StoredCertificate::json_type() {
  using D = StoredCertificate;
  // Initialised once on the first call, even when several threads arrive together, as C++
  // guarantees for a local static. The reference handed out therefore stays valid until the
  // program exits.
  static const JsonDocumentType<D> type("StoredCertificate", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::host>("host"),
                                            json_field<&D::fingerprint>("fingerprint"),
                                            json_field<&D::not_after>("notAfter"),
                                            json_field<&D::received_at>("receivedAt"),
                                            json_field<&D::chain>("chain"),
                                            json_field<&D::key>("key"),
                                        });
  return type;
}

const JsonDocumentType<StoredRemote>& StoredRemote::json_type() {
  using D = StoredRemote;
  using S = StoredRemoteState;
  // The shared members are declared in StoredRemoteState, so &D::status would be a pointer to a
  // member of that base; json_inherited_field names D explicitly instead. Where a sequence stands
  // for the object, position picks the field, so the order here is part of the stored format.
  static const JsonDocumentType<D> type("StoredRemote", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::host>("host"),
                                            json_inherited_field<D, &S::status>("status"),
                                            json_inherited_field<D, &S::error>("error"),
                                            json_inherited_field<D, &S::at>("at"),
                                        });
  return type;
}

const JsonDocumentType<StoredRemoteState>& StoredRemoteState::json_type() {
  using D = StoredRemoteState;
  static const JsonDocumentType<D> type("StoredRemoteState", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::status>("status"),
                                            json_field<&D::error>("error"),
                                            json_field<&D::at>("at"),
                                        });
  return type;
}

const JsonDocumentType<StoredHost>& StoredHost::json_type() {
  using D = StoredHost;
  // Only the host is required: an entry fresh from find_or_insert_admin_https_host has nothing
  // else yet.
  static const JsonDocumentType<D> type("StoredHost", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::host>("host"),
                                            json_field<&D::certificate>("certificate").defaulted(),
                                            json_field<&D::remote>("remote").defaulted(),
                                            json_field<&D::last_result>("lastResult").defaulted(),
                                        });
  return type;
}

const JsonDocumentType<Stored>& Stored::json_type() {
  using D = Stored;
  // With every field defaulted, {} reads as the default state and a row written before a key
  // existed still loads. Renaming a key would leave the old one in the row, because a store keeps
  // keys that are not in this list.
  static const JsonDocumentType<D> type(
      "Stored", JsonUnknownKeys::Skip,
      {
          json_field<&D::enabled>("enabled").defaulted(),
          json_field<&D::certificate>("certificate").defaulted(),
          json_field<&D::remote>("remote").defaulted(),
          json_field<&D::hosts>("hosts").defaulted(),
          json_field<&D::last_result>("lastResult").defaulted(),
          json_field<&D::last_check_at>("lastCheckAt").defaulted(),
          json_field<&D::apply_not_before>("applyNotBefore").defaulted(),
          json_field<&D::requests>("requests").defaulted(),
      });
  return type;
}

} // namespace admin_https

namespace {

using admin_https::Stored;
using admin_https::StoredHost;

// The stored text as a tree: none without a row; Storage for a database failure or a
// text that is not JSON.
std::expected<std::optional<JsonValue>, AdminHttpsError> read_state_tree(Connection& connection) {
  auto text = read_side_section_text(connection, kAdminHttpsSection);
  if (!text) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  // A missing row must stay distinct from a failed read: callers go on from it with a default
  // state or an empty object, which after a failure would discard what the row holds.
  if (!*text) {
    return std::optional<JsonValue>();
  }
  auto tree = JsonValue::from_json_text(**text);
  if (!tree) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  return std::optional<JsonValue>(std::move(*tree));
}

// The limit is moved to the other side of the comparison because signed overflow is undefined.
// This needs seconds >= 0, or the subtraction itself could overflow. With time = max - 100 and
// seconds = 3600, time exceeds max - 3600 and the result is max.
std::int64_t saturating_add(std::int64_t time, std::int64_t seconds) noexcept {
  if (time > std::numeric_limits<std::int64_t>::max() - seconds) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return time + seconds;
}

// Seconds, like last_check_at: an hour, a day and a minute.
constexpr std::int64_t kCheckAfterTransientFailure = 3600;
constexpr std::int64_t kCheckDaily = 86400;
constexpr std::int64_t kCheckWhileWaiting = 60;

} // namespace

std::expected<Stored, AdminHttpsError> load_admin_https_state(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  auto tree = read_state_tree(*connection);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  if (!*tree) {
    return Stored{};
  }
  auto state = json_from_value<Stored>(**tree);
  // The other failures return the same code silently, so this line in the log is what tells a
  // wrong shape from a database fault.
  if (!state) {
    // The document holds sealed chains and keys, so a found string is not quoted.
    DiagnosticLine("KESTRUM_ADMIN_HTTPS_UNREADABLE")
        .field("error", error_text_without_found_string(std::move(state.error())))
        .emit();
    return std::unexpected(AdminHttpsError::Storage);
  }
  // Changes only the copy in memory. The row keeps its older keys until the next store writes them
  // as null.
  move_legacy_admin_https_entries(*state);
  return std::move(*state);
}

std::expected<void, AdminHttpsError> store_admin_https_state(const Database& db,
                                                             const Stored& state) {
  // An immediate transaction takes SQLite's write lock before the read, so no other connection can
  // change the row between the merge and the upsert. It does not cover the caller's earlier load:
  // a change stored since then is overwritten.
  auto write = begin_immediate_write(db);
  if (!write) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  auto& [connection, transaction] = *write;
  // Works on the raw tree, since decoding to Stored would skip unknown keys and so lose them.
  auto tree = read_state_tree(*connection);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  JsonValue::Object document;
  if (*tree && (*tree)->if_object() != nullptr) {
    document = std::move(*(*tree)->if_object());
  }
  JsonValue encoded = json_to_value(state);
  // The merge is one level deep. A row {"enabled":false,"x":1} keeps "x" and takes the new
  // "enabled", but an unknown key inside an entry of "hosts" goes, because that array is replaced
  // as a whole.
  for (auto& [key, value] : *encoded.if_object()) {
    document.insert_or_assign(key, std::move(value));
  }
  if (!upsert_settings_section(*connection, kAdminHttpsSection, document, kAdminHttpsUpdater)) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  // Success is reported only after the commit, which can itself fail.
  if (!transaction.commit()) {
    return std::unexpected(AdminHttpsError::Storage);
  }
  return {};
}

void move_legacy_admin_https_entries(Stored& state) {
  // The exchange empties the top-level field whether or not the entry takes the value, so a second
  // run changes nothing. If certificate and remote name the same host, the second lookup finds the
  // entry the first one added; otherwise up to two entries are appended, the certificate's first.
  if (std::optional certificate = std::exchange(state.certificate, std::nullopt)) {
    StoredHost& entry = find_or_insert_admin_https_host(state, certificate->host);
    if (!entry.certificate) {
      entry.certificate = std::move(*certificate);
    }
  }
  if (std::optional remote = std::exchange(state.remote, std::nullopt)) {
    StoredHost& entry = find_or_insert_admin_https_host(state, remote->host);
    if (!entry.remote) {
      // Moves just the base part (status, error, at); the host has already served to find the
      // entry.
      entry.remote = std::move(static_cast<admin_https::StoredRemoteState&>(*remote));
    }
  }
}

// Going through here keeps a host from being added twice. Should a loaded list hold duplicates,
// the first one is used and the others stay untouched.
StoredHost& find_or_insert_admin_https_host(Stored& state, std::string_view host) {
  const auto found = std::find_if(state.hosts.begin(), state.hosts.end(),
                                  [host](const StoredHost& entry) { return entry.host == host; });
  if (found != state.hosts.end()) {
    return *found;
  }
  StoredHost& added = state.hosts.emplace_back();
  added.host = std::string(host);
  return added;
}

std::optional<std::int64_t> next_admin_https_check_at(const Stored& state) noexcept {
  if (!state.enabled) {
    return std::nullopt;
  }
  // Zero marks a state never checked, so no interval is added and the result is a time already
  // past.
  if (state.last_check_at == 0) {
    return 0;
  }
  static constexpr std::array<std::string_view, 2> kTransient{kAdminHttpsResultRateLimited,
                                                              kAdminHttpsResultUnreachable};
  static constexpr std::array<std::string_view, 6> kLasting{
      kAdminHttpsResultSuspended,     kAdminHttpsResultInvalidCertificate,
      kAdminHttpsResultStorageFailed, kAdminHttpsResultBadCredentials,
      kAdminHttpsResultRejected,      kAdminHttpsResultUnavailable};
  // Compares the service-wide result, not the results of single hosts. Without one, both lists
  // answer false and the host states decide.
  const auto is_one_of = [&state](const auto& codes) {
    return state.last_result &&
           std::find(codes.begin(), codes.end(), state.last_result->code) != codes.end();
  };
  // Tested before the host states, so a pending host does not shorten the wait after a rate limit:
  // a last check at 1000 gives 4600, not 1060.
  if (is_one_of(kTransient)) {
    return saturating_add(state.last_check_at, kCheckAfterTransientFailure);
  }
  if (is_one_of(kLasting)) {
    return saturating_add(state.last_check_at, kCheckDaily);
  }
  const bool waiting = std::any_of(state.hosts.begin(), state.hosts.end(), [](const StoredHost& h) {
    return h.remote && (h.remote->status == kAdminHttpsRemotePending ||
                        h.remote->status == kAdminHttpsRemoteFailed);
  });
  // Reached also for result words in neither list. A last check at 1000 gives 1060 with a pending
  // or failed host and 87400 without.
  return saturating_add(state.last_check_at, waiting ? kCheckWhileWaiting : kCheckDaily);
}

} // namespace kestrum
