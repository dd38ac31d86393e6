/*
 * Turns the bytes of a ban list into storable rows, or stops at the first bad line with one error.
 * import_vantrel_bans takes lines from CrlfLineReader, trims and tokenizes each, and passes it to
 * read_ban, which decodes the fields and fills in defaults. The import loop then applies the rules
 * that need a finished row or earlier rows: no ban on everyone, storable times, expiry and
 * duplicates. Expired and repeated bans are not errors; only their line numbers are kept. The
 * error functions render the same error value as a code, a sentence or a debug text.
 */
#include "import/readers/vantrel_bans.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "import/readers/legacy_text.hpp"
#include "persistence/access/ban_times.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using BanErrorKind = VantrelBanError::Kind;

// The import loop checks the token count against these two limits before read_ban runs, which is
// what keeps the fixed indexes there in range.
constexpr std::size_t kMinBanFields = 5;
constexpr std::size_t kMaxBanFields = 9;

VantrelBanError ban_fault(BanErrorKind kind, std::uint64_t line) { return VantrelBanError{kind, line, 0, {}}; }

// The kind's numeric value is the index, so the names must stay in the order of
// VantrelBanError::Kind, and a new kind needs an entry here as well as in error_code.
std::string_view ban_kind_debug(BanErrorKind kind) noexcept {
  constexpr std::string_view names[] = {"BareLf",     "StrayCr",       "Nul",        "NotCp932",
                                        "FieldCount", "InvalidNumber", "Unstorable", "EveryoneBanned"};
  return names[static_cast<std::size_t>(kind)];
}

// Each token is looked up in `line`, so `line` must be the very text that was tokenized. Both
// `line` and `tokens` are borrowed and must outlive the reader.
struct BanLineReader {
  std::string_view line;
  const protocol::TokenList& tokens;
  std::uint64_t number;

  [[nodiscard]] std::expected<std::string, VantrelBanError> text(std::size_t index) const {
    auto decoded = encoding::decode_cp932(tokens[index].in(line));
    if (!decoded) {
      return std::unexpected(ban_fault(BanErrorKind::NotCp932, number));
    }
    return std::move(*decoded);
  }

  // The limit is the largest signed 64-bit value, so the cast below cannot overflow:
  // 9223372036854775807 is read, and one more is InvalidNumber. The error keeps `field` as a view,
  // so callers pass string literals.
  [[nodiscard]] std::expected<std::int64_t, VantrelBanError> count(std::size_t index,
                                                                  std::string_view field) const {
    const auto value = parse_plain_digits(
        tokens[index].in(line), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!value) {
      auto error = ban_fault(BanErrorKind::InvalidNumber, number);
      error.field = field;
      return std::unexpected(error);
    }
    return static_cast<std::int64_t>(*value);
  }
};

// Expects the address as a whole to be a wildcard; a partial one such as "10.*.*.*" is not matched
// and stays as written.
bool is_any_address(std::string_view address) noexcept {
  return address.empty() || address == "*" || address == "*.*" || address == "*.*.*" ||
         address == "*.*.*.*";
}

// Reads the fields of one ban line left to right; the first failure ends it.
std::expected<VantrelBan, VantrelBanError> read_ban(const BanLineReader& in) {
  VantrelBan ban;
  ban.line = in.number;
  LinkBanRow& row = ban.row;
  const auto fields = in.tokens.size();
  auto name = in.text(0);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto address = in.text(1);
  if (!address) {
    return std::unexpected(address.error());
  }
  auto admin = in.text(2);
  if (!admin) {
    return std::unexpected(admin.error());
  }
  auto banned_at = in.count(3, "banned-at");
  if (!banned_at) {
    return std::unexpected(banned_at.error());
  }
  row.banned_at = *banned_at;
  std::size_t reason_at = 4;
  if (fields > kMinBanFields) {
    auto expires_at = in.count(4, "expires-at");
    if (!expires_at) {
      return std::unexpected(expires_at.error());
    }
    row.expires_at = *expires_at;
    reason_at = 5;
  }
  auto reason = in.text(reason_at);
  if (!reason) {
    return std::unexpected(reason.error());
  }
  // Set before the optional field is looked at, so a line of five or six fields still gets a last
  // attempt.
  row.last_attempt = row.banned_at;
  if (fields >= 7) {
    auto last_attempt = in.count(6, "last-attempt");
    if (!last_attempt) {
      return std::unexpected(last_attempt.error());
    }
    row.last_attempt = *last_attempt;
  }
  if (fields >= 8) {
    auto using_value = in.text(7);
    if (!using_value) {
      return std::unexpected(using_value.error());
    }
    row.using_value = std::move(*using_value);
  }
  if (fields >= 9) {
    auto tries = in.count(8, "tries");
    if (!tries) {
      return std::unexpected(tries.error());
    }
    row.tries = *tries;
  }
  // Lower-casing comes before the duplicate check in the import loop, so "Joe" and "JOE" at one
  // address are the same ban. Admin and reason keep their letter case.
  std::string user = encoding::ascii_lowercase(*name);
  std::string host = encoding::ascii_lowercase(*address);
  // Both masks are given a value on every successful read; the import loop dereferences them
  // without a check and relies on this.
  row.user_mask = user.empty() ? std::string("*") : std::move(user);
  row.address_mask = is_any_address(host) ? std::string("*") : std::move(host);
  row.admin = admin->empty() ? std::string("?") : std::move(*admin);
  row.reason = reason->empty() ? std::string("n/a") : std::move(*reason);
  return ban;
}

} // namespace

std::string_view error_code(const VantrelBanError& error) noexcept {
  // Indexed by the kind's value, so the order must match VantrelBanError::Kind.
  constexpr std::string_view codes[] = {"bare-lf",     "stray-cr",       "nul",        "not-cp932",
                                        "field-count", "invalid-number", "unstorable", "everyone-banned"};
  return codes[static_cast<std::size_t>(error.kind)];
}

std::string error_detail(const VantrelBanError& error) {
  switch (error.kind) {
  case BanErrorKind::BareLf:
    return "has a line feed without a carriage return";
  case BanErrorKind::StrayCr:
    return "has a stray carriage return";
  case BanErrorKind::Nul:
    return "has a NUL character";
  case BanErrorKind::NotCp932:
    return "is not valid CP932";
  case BanErrorKind::FieldCount:
    return fmt::format("has {} fields ({} to {} are read)", error.found, kMinBanFields, kMaxBanFields);
  case BanErrorKind::InvalidNumber:
    return fmt::format("has a {} that is not a number", error.field);
  case BanErrorKind::Unstorable:
    return "has a time that cannot be stored";
  case BanErrorKind::EveryoneBanned:
    return "bans every name and every address";
  }
  return "";
}

std::string error_text(const VantrelBanError& error) {
  return fmt::format("Vantrel bans line {} {}", error.line, error_detail(error));
}

std::string error_debug(const VantrelBanError& error) {
  // Only FieldCount and InvalidNumber carry an extra member; the other kinds print just their name
  // and line, as in "Nul { line: 7 }".
  switch (error.kind) {
  case BanErrorKind::FieldCount:
    return fmt::format("FieldCount {{ line: {}, found: {} }}", error.line, error.found);
  case BanErrorKind::InvalidNumber:
    return fmt::format("InvalidNumber {{ line: {}, field: {:?} }}", error.line, error.field);
  default:
    return fmt::format("{} {{ line: {} }}", ban_kind_debug(error.kind), error.line);
  }
}

std::expected<VantrelBanReadout, VantrelBanError> import_vantrel_bans(std::string_view bytes,
                                                                       std::int64_t now) {
  VantrelBanReadout readout;
  // Filled only after the expiry check, so an expired ban never turns a later one in force into a
  // duplicate.
  std::unordered_set<std::string> kept; // name LF address of every ban kept
  CrlfLineReader lines(bytes);
  while (const auto line = lines.next()) {
    if (const auto fault = line_fault_kind(line->fault, BanErrorKind::BareLf, BanErrorKind::StrayCr,
                                           BanErrorKind::Nul)) {
      return std::unexpected(ban_fault(*fault, line->number));
    }
    const auto text = trim_blanks(line->content);
    // The line is already trimmed, so a "#" after leading spaces also marks a line to skip.
    if (text.empty() || text.front() == '#') {
      continue;
    }
    const auto tokens = protocol::tokenize_payload(text);
    if (tokens.size() < kMinBanFields || tokens.size() > kMaxBanFields) {
      auto error = ban_fault(BanErrorKind::FieldCount, line->number);
      error.found = tokens.size();
      return std::unexpected(error);
    }
    auto ban = read_ban(BanLineReader{text, tokens, line->number});
    if (!ban) {
      return std::unexpected(ban.error());
    }
    const LinkBanRow& row = ban->row;
    const std::string& user = *row.user_mask;
    const std::string& host = *row.address_mask;
    // Tested before expiry, so even an expired ban on everyone refuses the file. A wildcard on one
    // side alone is accepted.
    if (user == "*" && host == "*") {
      return std::unexpected(ban_fault(BanErrorKind::EveryoneBanned, line->number));
    }
    // The bounds of ban_record_times_valid: the numbers are digits only, so never
    // negative, and a ban time must have a UTC text (years up to 9999).
    if (row.banned_at > kMaxUtcTimestamp || row.expires_at > kMaxUtcTimestamp) {
      return std::unexpected(ban_fault(BanErrorKind::Unstorable, line->number));
    }
    // Zero means the ban never expires. With `now` at 1000, a ban expiring at 999 is skipped and
    // one expiring at 1000 is kept.
    if (row.expires_at != 0 && row.expires_at < now) {
      readout.expired_lines.push_back(line->number);
      continue;
    }
    // A line feed cannot occur inside a line, so it separates the two sides of the key.
    if (!kept.insert(user + '\n' + host).second) {
      readout.duplicate_lines.push_back(line->number);
      continue;
    }
    readout.bans.push_back(std::move(*ban));
  }
  return readout;
}

// Copies the rows and leaves the readout intact; the line numbers are not carried over.
std::vector<LinkBanRow> link_ban_rows(const VantrelBanReadout& readout) {
  std::vector<LinkBanRow> rows;
  rows.reserve(readout.bans.size());
  for (const auto& ban : readout.bans) {
    rows.push_back(ban.row);
  }
  return rows;
}

} // namespace kestrum
