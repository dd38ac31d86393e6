/*
 * Applies the login consent rules to one table row per folded user name and hands storage errors
 * back as values. Settings come in with the call, so a changed retention period applies to old
 * approvals at once, while a ban keeps the end computed when it was written. A reply is folded and
 * compared, written in one transaction, and announced to the observer only after the commit.
 */
#include "accounts/login_consent_store.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "core/text_trim.hpp"
#include "core/unix_time.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

constexpr std::int64_t kLargestSecond = std::numeric_limits<std::int64_t>::max();

// Tests before adding, because signed overflow is undefined: a base 10 below the largest value
// plus 20 yields the largest value. Only a positive `extra` is capped.
std::int64_t saturating_add(std::int64_t base, std::int64_t extra) noexcept {
  if (extra > 0 && base > kLargestSecond - extra) {
    return kLargestSecond;
  }
  return base + extra;
}

// Half-width katakana U+FF66..U+FF9D in JIS X 0201 order, as their full-width letters.
constexpr std::array<char32_t, 0xFF9D - 0xFF66 + 1> kFullWidthKatakana{
    U'ヲ', U'ァ', U'ィ', U'ゥ', U'ェ', U'ォ', U'ャ', U'ュ', U'ョ', U'ッ', U'ー', U'ア',
    U'イ', U'ウ', U'エ', U'オ', U'カ', U'キ', U'ク', U'ケ', U'コ', U'サ', U'シ', U'ス',
    U'セ', U'ソ', U'タ', U'チ', U'ツ', U'テ', U'ト', U'ナ', U'ニ', U'ヌ', U'ネ', U'ノ',
    U'ハ', U'ヒ', U'フ', U'ヘ', U'ホ', U'マ', U'ミ', U'ム', U'メ', U'モ', U'ヤ', U'ユ',
    U'ヨ', U'ラ', U'リ', U'ル', U'レ', U'ロ', U'ワ', U'ン'};

constexpr char32_t kHalfWidthVoiced = 0xFF9E;
constexpr char32_t kHalfWidthSemiVoiced = 0xFF9F;

// These letters stand three apart, each followed by its voiced and semi-voiced form: ハ U+30CF, バ
// U+30D0, パ U+30D1. Hence +1 for one mark and +2 for the other.
bool is_ha_row(char32_t letter) noexcept {
  return letter == U'ハ' || letter == U'ヒ' || letter == U'フ' || letter == U'ヘ' ||
         letter == U'ホ';
}

// The voiced form of a full-width letter, when it has one.
std::optional<char32_t> voiced_form(char32_t letter) noexcept {
  if (letter == U'ウ') {
    return U'ヴ';
  }
  // From カ to ソ plain and voiced letters alternate, so an even distance means plain: キ is 2 away
  // and gives ギ. After チ the small ッ breaks that pattern, so the next row is listed singly.
  const bool ka_to_so = letter >= U'カ' && letter <= U'ソ' && (letter - U'カ') % 2 == 0;
  const bool ta_to_to = letter == U'タ' || letter == U'チ' || letter == U'ツ' ||
                        letter == U'テ' || letter == U'ト';
  if (ka_to_so || ta_to_to || is_ha_row(letter)) {
    return letter + 1;
  }
  return std::nullopt;
}

std::unexpected<AccountStoreError> consent_storage_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

} // namespace

// Only case is folded, not width or outer spaces. Changing the fold would leave stored rows under
// keys that are no longer looked up.
std::string consent_subject_key(std::string_view username) {
  return encoding::unicode_lowercase(username);
}

std::string normalize_consent_phrase(std::string_view text) {
  const std::string valid =
      encoding::is_valid_utf8(text) ? std::string(text) : encoding::decode_utf8_lossy(text);
  std::u32string characters;
  characters.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const std::optional<char32_t> next = encoding::next_code_point(valid, at);
    if (!next) {
      break;
    }
    characters.push_back(*next);
  }
  std::string folded;
  folded.reserve(valid.size());
  for (std::size_t at = 0; at < characters.size(); ++at) {
    char32_t character = characters[at];
    if (character >= 0xFF01 && character <= 0xFF5E) {
      character -= 0xFEE0;
    } else if (character == 0x3000) {
      character = U' ';
    } else if (character >= 0xFF66 && character <= 0xFF9D) {
      // ｶ U+FF76 is entry 16, カ; with U+FF9E after it, it becomes ガ.
      character = kFullWidthKatakana[character - 0xFF66];
      const char32_t mark = at + 1 < characters.size() ? characters[at + 1] : 0;
      if (mark == kHalfWidthVoiced) {
        if (const auto voiced = voiced_form(character)) {
          character = *voiced;
          // Skips the joined mark, which the next round would otherwise add again as U+309B.
          ++at;
        }
      } else if (mark == kHalfWidthSemiVoiced && is_ha_row(character)) {
        character += 2;
        ++at;
      }
    } else if (character == kHalfWidthVoiced) {
      character = 0x309B;
    } else if (character == kHalfWidthSemiVoiced) {
      character = 0x309C;
    }
    encoding::append_utf8(folded, character);
  }
  // Trimming last also removes an ideographic space at either end, which is a plain space by now.
  return std::string(trim_white_space(encoding::unicode_lowercase(folded)));
}

std::int64_t consent_clock_now() noexcept {
  // A clock without a value counts as second 0. The comparison is unsigned because a larger value
  // would turn negative in the cast.
  const std::uint64_t now = unix_now().value_or(0);
  return now > static_cast<std::uint64_t>(kLargestSecond) ? kLargestSecond
                                                          : static_cast<std::int64_t>(now);
}

void LoginConsentStore::notify(std::string_view username) const {
  if (observer_) {
    observer_->consent_changed(username);
  }
}

std::expected<ConsentStatus, AccountStoreError>
load_login_consent_state(const LoginConsentStore& store, const ConsentSettings& settings,
                         std::string_view username, std::int64_t now) {
  if (!settings.enabled) {
    return ConsentStatus::NotRequired;
  }
  auto lease = store.store().lease_connection();
  if (!lease) {
    return consent_storage_failure(std::move(lease.error()));
  }
  Connection& connection = lease->connection();
  auto select = connection.prepare(
      "SELECT approved_at, banned_until FROM login_consent WHERE subject_key = ?1");
  if (!select) {
    return consent_storage_failure(std::move(select.error()));
  }
  if (auto bound = select->bind_all(as_blob(consent_subject_key(username))); !bound) {
    return consent_storage_failure(std::move(bound.error()));
  }
  auto stepped = select->step();
  if (!stepped) {
    return consent_storage_failure(std::move(stepped.error()));
  }
  if (!*stepped) {
    return ConsentStatus::Pending;
  }
  auto approved_at = select->read_optional_int64(0);
  if (!approved_at) {
    return consent_storage_failure(std::move(approved_at.error()));
  }
  auto banned_until = select->read_optional_int64(1);
  if (!banned_until) {
    return consent_storage_failure(std::move(banned_until.error()));
  }
  // A ban ending at 87,400 still holds at 87,399 but not at 87,400. An approval from before the
  // ban can then count again, since wrong replies keep approved_at.
  if (*banned_until && now < **banned_until) {
    return ConsentStatus::Banned;
  }
  if (*approved_at) {
    // Approved at second 1,000 with 30 days kept, the user is valid until 2,593,000 and Pending
    // from that second on. The days are widened first so that the product is 64-bit.
    const std::int64_t valid_until =
        saturating_add(**approved_at, std::int64_t{settings.retention_days} * 86'400);
    return now < valid_until ? ConsentStatus::Approved : ConsentStatus::Pending;
  }
  return ConsentStatus::Pending;
}

std::uint8_t login_consent_state_now(const LoginConsentStore& store,
                                     const ConsentSettings& settings, std::string_view username) {
  const auto status = load_login_consent_state(store, settings, username, consent_clock_now());
  // 255 is outside the enum, but its lowest bit is set, so a test of that bit reads a failed store
  // as consent owed.
  return status ? static_cast<std::uint8_t>(*status) : std::uint8_t{255};
}

std::expected<ConsentReplyOutcome, AccountStoreError>
record_login_consent_reply(const LoginConsentStore& store, const ConsentSettings& settings,
                           std::string_view username, std::string_view text, std::int64_t now) {
  if (!settings.enabled) {
    return ConsentReplyOutcome::NotEnabled;
  }
  const std::string key = consent_subject_key(username);
  auto lease = store.store().lease_connection();
  if (!lease) {
    return consent_storage_failure(std::move(lease.error()));
  }
  Connection& connection = lease->connection();
  ConsentReplyOutcome outcome = ConsentReplyOutcome::Mistyped;
  {
    // Leaving this scope without the commit rolls the transaction back.
    auto transaction = Transaction::immediate(connection);
    // An immediate transaction holds SQLite's write lock from the start, so no other writer can
    // change the count between the SELECT and the write: two simultaneous wrong replies after a
    // count of 2 store 3 and 4.
    if (!transaction) {
      return consent_storage_failure(std::move(transaction.error()));
    }
    if (normalize_consent_phrase(text) == normalize_consent_phrase(settings.accept_phrase)) {
      auto written = execute(connection,
                             "INSERT INTO login_consent (subject_key, approved_at, mistyped, "
                             "banned_until) VALUES (?1, ?2, 0, NULL) ON CONFLICT(subject_key) DO "
                             "UPDATE SET approved_at = ?2, mistyped = 0, banned_until = NULL",
                             as_blob(key), now);
      if (!written) {
        return consent_storage_failure(std::move(written.error()));
      }
      outcome = ConsentReplyOutcome::Accepted;
    } else {
      auto stored = query_int64(connection,
                                "SELECT mistyped FROM login_consent WHERE subject_key = ?1",
                                as_blob(key));
      std::int64_t count = 1;
      if (stored) {
        count = *stored >= kLargestSecond ? kLargestSecond : *stored + 1;
      } else if (!is_no_rows(stored.error())) {
        return consent_storage_failure(std::move(stored.error()));
      }
      std::optional<std::int64_t> ban_end;
      // With 3 attempts and 24 hours, a third wrong reply at second 1,000 bans until 87,400. The
      // end of a ban does not reset the count, so the next wrong reply bans again.
      if (settings.mistype_ban_enabled && count >= std::int64_t{settings.mistype_ban_attempts}) {
        ban_end = saturating_add(now, std::int64_t{settings.mistype_ban_hours} * 3'600);
        outcome = ConsentReplyOutcome::Banned;
      }
      // An empty ban_end is stored as NULL. The UPDATE part omits approved_at; its NULL applies to
      // a new row only.
      auto written = execute(connection,
                             "INSERT INTO login_consent (subject_key, approved_at, mistyped, "
                             "banned_until) VALUES (?1, NULL, ?2, ?3) ON CONFLICT(subject_key) DO "
                             "UPDATE SET mistyped = ?2, banned_until = ?3",
                             as_blob(key), count, ban_end);
      if (!written) {
        return consent_storage_failure(std::move(written.error()));
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      return consent_storage_failure(std::move(committed.error()));
    }
  }
  // Failed writes and commits have returned by now. The transaction is closed, but the connection
  // is still leased while the observer runs.
  if (outcome != ConsentReplyOutcome::Mistyped) {
    store.notify(username);
  }
  return outcome;
}

std::expected<bool, AccountStoreError>
clear_login_consent_approval(const LoginConsentStore& store, std::string_view username) {
  auto lease = store.store().lease_connection();
  if (!lease) {
    return consent_storage_failure(std::move(lease.error()));
  }
  Connection& connection = lease->connection();
  // SQLite counts the rows an UPDATE matches even if their values stay the same, so the IS NOT
  // NULL test is what makes the count show a real change. A repeated call finds no approval and
  // returns false.
  auto cleared = execute_counted(connection,
                                 "UPDATE login_consent SET approved_at = NULL WHERE subject_key = "
                                 "?1 AND approved_at IS NOT NULL",
                                 as_blob(consent_subject_key(username)));
  if (!cleared) {
    return consent_storage_failure(std::move(cleared.error()));
  }
  const bool changed = *cleared > 0;
  if (changed) {
    store.notify(username);
  }
  return changed;
}

} // namespace kestrum
