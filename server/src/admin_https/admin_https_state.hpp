#pragma once

// The stored state of the administration HTTPS certificate service: one JSON document,
// `admin_https::Stored`, in the settings section "admin_https", and its load and store.
//
// The documents (their JSON type names are the struct names, so errors expect
// "struct Stored", "struct StoredHost", ...; the dynamic DNS link has documents of the
// same JSON names, which is why these live in namespace admin_https):
//
//   Stored             enabled           bool                  false
//                      certificate       StoredCertificate?    null   older single-host form
//                      remote            StoredRemote?         null   older single-host form
//                      hosts             [StoredHost]          []     in the order first added
//                      lastResult        StoredResult?         null
//                      lastCheckAt       i64                   0      0: never
//                      applyNotBefore    i64?                  null   no request before it
//                      requests          [i64]                 []     accepted requests, 30 days
//   StoredCertificate  host, fingerprint (64 lower-case hex of the leaf's DER), notAfter,
//                      receivedAt, chain, key: all required; chain and key are the PEM
//                      texts sealed with the installation secret as padded Base64
//                      (admin_https_sealed_text.hpp). The key is a secret: never shown.
//   StoredRemote       host, status, error (string or null, null when absent), at
//   StoredRemoteState  status, error, at
//   StoredHost         host (matched byte for byte), certificate?, remote?, lastResult?
//   StoredResult       code, at
// Times are Unix seconds (i64). Unknown keys are skipped everywhere; null is taken only
// where a type above carries "?". A sequence may stand for any of them; a short one
// takes the absent values of the trailing keys it leaves out, as far as they have one.
//
// Written form: through a value tree, so keys are in ascending byte order at every
// level and every key is written (an empty optional as null). The default state is
//   {"applyNotBefore":null,"certificate":null,"enabled":false,"hosts":[],
//    "lastCheckAt":0,"lastResult":null,"remote":null,"requests":[]}
//
// Provider state words ("status") and result words ("code") are carried as texts: the
// service writes the words of admin_https_words.hpp, and any other text read is kept
// unchanged.
//
// The certificate service calls load and store while it holds its state lock, from its
// load to its store, so no change is lost between them; nothing here keeps state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_https_error.hpp"
#include "admin_https/admin_https_words.hpp"
#include "documents/stored_result.hpp"
#include "json/json_document.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {
namespace admin_https {

struct StoredCertificate {
  std::string host;
  std::string fingerprint;
  std::int64_t not_after = 0;
  std::int64_t received_at = 0;
  std::string chain; // sealed
  std::string key;   // sealed; a secret

  friend bool operator==(const StoredCertificate&, const StoredCertificate&) = default;
  static const JsonDocumentType<StoredCertificate>& json_type();
};

struct StoredRemoteState {
  std::string status;
  std::optional<std::string> error;
  std::int64_t at = 0;

  friend bool operator==(const StoredRemoteState&, const StoredRemoteState&) = default;
  static const JsonDocumentType<StoredRemoteState>& json_type();
};

// The older single-host form: the state with the host it belongs to.
struct StoredRemote : StoredRemoteState {
  std::string host;

  friend bool operator==(const StoredRemote&, const StoredRemote&) = default;
  static const JsonDocumentType<StoredRemote>& json_type();
};

struct StoredResultForm {
  static constexpr std::string_view kJsonName = "StoredResult";
  static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Skip;
};
using StoredResult = StoredResultOf<StoredResultForm>;

struct StoredHost {
  std::string host;
  std::optional<StoredCertificate> certificate;
  std::optional<StoredRemoteState> remote;
  std::optional<StoredResult> last_result;

  friend bool operator==(const StoredHost&, const StoredHost&) = default;
  static const JsonDocumentType<StoredHost>& json_type();
};

struct Stored {
  bool enabled = false;
  std::optional<StoredCertificate> certificate;
  std::optional<StoredRemote> remote;
  std::vector<StoredHost> hosts;
  std::optional<StoredResult> last_result;
  std::int64_t last_check_at = 0;
  std::optional<std::int64_t> apply_not_before;
  std::vector<std::int64_t> requests;

  friend bool operator==(const Stored&, const Stored&) = default;
  static const JsonDocumentType<Stored>& json_type();
};

} // namespace admin_https

inline constexpr std::string_view kAdminHttpsSection = "admin_https";
inline constexpr std::string_view kAdminHttpsUpdater = "admin-https";

// Reads the state (blocking; run it on the blocking-work pool). No row: the default
// state. A database failure, or a text that is not JSON: Storage. A text that is JSON
// but no readable `Stored`: one line "KESTRUM_ADMIN_HTTPS_UNREADABLE error=<the
// reader's text>" (a string the reader names shows as "string", never its content,
// since the text may hold a sealed value) and Storage. The state read then has its
// older single-host keys moved into "hosts" (move_legacy_admin_https_entries), so
// "certificate" and "remote" of a loaded state are always empty.
[[nodiscard]] std::expected<admin_https::Stored, AdminHttpsError>
load_admin_https_state(const Database& db);

// Stores `state` (blocking). Inside one immediate transaction: reads the row as
// load_admin_https_state does (a database failure or a text that is not JSON fails the
// store and writes nothing), starts from the stored value when it is a JSON object
// (else from an empty object), replaces its eight keys of `Stored` whole, keeps every
// other key, and upserts the row compactly with updated_by "admin-https" (revision 1
// when new, else raised by 1). Every failure is Storage; nothing is logged here.
[[nodiscard]] std::expected<void, AdminHttpsError>
store_admin_https_state(const Database& db, const admin_https::Stored& state);

// Moves the older top-level "certificate" and "remote" into "hosts", each to the entry
// whose host equals its own byte for byte (appended when missing), unless that entry
// already has one (the top-level one is then dropped). Both are empty afterwards.
void move_legacy_admin_https_entries(admin_https::Stored& state);

// The entry of "hosts" whose host equals `host` byte for byte; when there is none, a new
// empty entry for it appended at the end. The reference lives until `state.hosts`
// changes.
[[nodiscard]] admin_https::StoredHost& find_or_insert_admin_https_host(admin_https::Stored& state,
                                                                       std::string_view host);

// When the next check is due, in Unix seconds; none while "enabled" is false. 0 (at once)
// while "lastCheckAt" is 0; otherwise "lastCheckAt" plus an interval, saturating:
// 3600 after the last result "skerrow_rate_limited" or "skerrow_unreachable"; 86400
// after "suspended", "invalid_certificate", "storage_failed", "skerrow_bad_credentials",
// "skerrow_rejected" or "skerrow_unavailable"; after any other result or none, 60 while
// some host's provider state is "pending" or "failed", else 86400.
[[nodiscard]] std::optional<std::int64_t>
next_admin_https_check_at(const admin_https::Stored& state) noexcept;

} // namespace kestrum
