#include "import/readers/vantrel_users.hpp"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/user_level.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "import/readers/legacy_text.hpp"

namespace kestrum {
namespace {

using UsersNoteKind = UsersFileNote::Kind;
using UsersErrorKind = UsersFileError::Kind;

constexpr std::uint64_t kMaxUsersCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kVantrelUserFields = 12;
constexpr std::size_t kRozuzUdoUserFields = 11;

bool usable_password(std::string_view field) noexcept {
  if (field.size() < 15 || field.size() > 24) {
    return false;
  }
  for (const char c : field) {
    if (c < 'a' || c > 'p') {
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> parse_points(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto max = negative ? kMaxUsersCount + 1 : kMaxUsersCount;
  const auto magnitude = parse_plain_digits(text, max);
  if (!magnitude) {
    return std::nullopt;
  }
  if (negative) {
    return *magnitude == kMaxUsersCount + 1 ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

// One record line past the layout check: the record, or the note that skips it.
struct UsersLineResult {
  std::optional<VantrelUserRecord> record;
  std::optional<UsersFileNote> skip_note;
};

UsersFileNote users_note(UsersNoteKind kind, std::uint64_t line, std::string_view field = {}) {
  return UsersFileNote{kind, line, field, 0};
}

UsersLineResult read_user_record(const std::vector<std::string_view>& fields, UsersFileLayout layout,
                       std::uint64_t line) {
  auto name = encoding::decode_cp932(fields[0]);
  if (!name) {
    return {std::nullopt, users_note(UsersNoteKind::Undecodable, line)};
  }
  VantrelUserRecord record;
  record.line = line;
  record.name = std::move(*name);
  const auto number = [&](std::size_t index, std::uint64_t max) -> std::optional<std::uint64_t> {
    return encoding::parse_unsigned_decimal(fields[index], max);
  };
  const auto level = number(2, kMaxUsersCount);
  if (!level) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "level")};
  }
  // A number up to kMaxUsersCount, so within the signed range.
  const std::optional<UserLevel> named = user_level_from_number(static_cast<std::int64_t>(*level));
  if (!named) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidLevel, line)};
  }
  if (*named == UserLevel::Console) {
    return {std::nullopt, users_note(UsersNoteKind::ConsoleLevel, line)};
  }
  record.level = static_cast<std::uint8_t>(*level);
  const auto downloads = number(3, kMaxUsersCount);
  if (!downloads) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "downloads")};
  }
  const auto uploads = number(4, kMaxUsersCount);
  if (!uploads) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "uploads")};
  }
  const auto address = parse_dotted_quad(fields[5]);
  if (!address) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidIpAddress, line)};
  }
  const auto last_seen = number(6, kMaxUsersCount);
  if (!last_seen) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "last_seen")};
  }
  const auto state_bits = number(7, std::numeric_limits<std::uint32_t>::max());
  if (!state_bits) {
    return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "state_bits")};
  }
  if (layout == UsersFileLayout::Vantrel) {
    const auto points = parse_points(fields[8]);
    if (!points) {
      return {std::nullopt, users_note(UsersNoteKind::InvalidNumber, line, "points")};
    }
    record.points = *points;
  }
  record.downloads = *downloads;
  record.uploads = *uploads;
  record.last_ipv4 = *address;
  record.last_seen = *last_seen;
  record.state_bits = static_cast<std::uint32_t>(*state_bits);
  if (usable_password(fields[1])) {
    record.password = SecretBytes::copy_of(fields[1]);
  }
  return {std::move(record), std::nullopt};
}

std::size_t users_field_count(UsersFileLayout layout) noexcept {
  return layout == UsersFileLayout::Vantrel ? kVantrelUserFields : kRozuzUdoUserFields;
}

UsersFileError users_file_error(UsersErrorKind kind, std::uint64_t line = 0, std::size_t fields = 0) {
  return UsersFileError{kind, line, fields, 0, 0};
}

} // namespace

std::string_view layout_word(UsersFileLayout layout) noexcept {
  return layout == UsersFileLayout::Vantrel ? "vantrel" : "rozuzudo";
}

std::string_view note_code(UsersFileNote::Kind kind) noexcept {
  switch (kind) {
  case UsersNoteKind::Undecodable:
    return "undecodable";
  case UsersNoteKind::BeforeVersionHeader:
    return "before-version-header";
  case UsersNoteKind::InvalidNumber:
    return "invalid-number";
  case UsersNoteKind::InvalidIpAddress:
    return "invalid-ip-address";
  case UsersNoteKind::InvalidLevel:
    return "invalid-level";
  case UsersNoteKind::ConsoleLevel:
    return "console-level";
  case UsersNoteKind::DuplicateName:
    return "duplicate-name";
  case UsersNoteKind::UnusablePassword:
    return "";
  }
  return "";
}

std::string note_debug(const UsersFileNote& users_note) {
  switch (users_note.kind) {
  case UsersNoteKind::Undecodable:
    return "Undecodable";
  case UsersNoteKind::BeforeVersionHeader:
    return "BeforeVersionHeader";
  case UsersNoteKind::InvalidNumber:
    return fmt::format("InvalidNumber {{ field: {:?} }}", users_note.field);
  case UsersNoteKind::InvalidIpAddress:
    return "InvalidIpAddress";
  case UsersNoteKind::InvalidLevel:
    return "InvalidLevel";
  case UsersNoteKind::ConsoleLevel:
    return "ConsoleLevel";
  case UsersNoteKind::DuplicateName:
    return fmt::format("DuplicateName {{ first_line: {} }}", users_note.first_line);
  case UsersNoteKind::UnusablePassword:
    return "UnusablePassword";
  }
  return "";
}

std::string_view error_code(const UsersFileError& error) noexcept {
  switch (error.kind) {
  case UsersErrorKind::MissingVersionHeader:
    return "users-missing-version-3-header";
  case UsersErrorKind::UnverifiedVersion:
    return "users-unsupported-version";
  case UsersErrorKind::UnrecognisedLayout:
    return "users-unknown-layout";
  case UsersErrorKind::LayoutMismatch:
    return "users-mixed-layout";
  }
  return "";
}

std::string error_text(const UsersFileError& error) {
  switch (error.kind) {
  case UsersErrorKind::MissingVersionHeader:
    return "Vantrel users file has no '# version 3' header";
  case UsersErrorKind::UnverifiedVersion:
    return "Vantrel users file declares an unverified version";
  case UsersErrorKind::UnrecognisedLayout:
    return fmt::format(
        "Vantrel users line {} has {} fields, which is neither the Vantrel nor the RozuzUdo layout",
        error.line, error.fields);
  case UsersErrorKind::LayoutMismatch:
    return fmt::format("Vantrel users line {} has {} fields but line {} has {}", error.line,
                       error.fields, error.first_line, error.first_fields);
  }
  return "";
}

std::string error_debug(const UsersFileError& error) {
  switch (error.kind) {
  case UsersErrorKind::MissingVersionHeader:
    return "MissingVersionHeader";
  case UsersErrorKind::UnverifiedVersion:
    return "UnverifiedVersion";
  case UsersErrorKind::UnrecognisedLayout:
    return fmt::format("UnrecognisedLayout {{ line: {}, fields: {} }}", error.line, error.fields);
  case UsersErrorKind::LayoutMismatch:
    return fmt::format("LayoutMismatch {{ line: {}, fields: {}, first_line: {}, first_fields: {} }}",
                       error.line, error.fields, error.first_line, error.first_fields);
  }
  return "";
}

std::expected<UsersFileReadout, UsersFileError> parse_vantrel_users_file(std::string_view bytes) {
  UsersFileReadout readout;
  bool header_seen = false;
  std::uint64_t first_record_line = 0;
  // Folded name -> line of the record that holds it.
  std::unordered_map<std::string, std::uint64_t> names;
  std::uint64_t number = 0;
  while (!bytes.empty()) {
    ++number;
    const auto lf = bytes.find('\n');
    auto line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() < 2) {
      continue;
    }
    if (line.front() == '#') {
      // Compared in lower case, untrimmed: "# Version 3 " is not the header.
      const auto lowered = encoding::ascii_lowercase(line.substr(0, 12));
      if (line.size() == 11 && lowered == "# version 3") {
        header_seen = true;
      } else if (line.size() >= 9 && lowered.starts_with("# version")) {
        return std::unexpected(users_file_error(UsersErrorKind::UnverifiedVersion, number));
      }
      continue;
    }
    if (!header_seen) {
      readout.notes.push_back(users_note(UsersNoteKind::BeforeVersionHeader, number));
      continue;
    }
    const auto fields = split_legacy_fields(line);
    UsersFileLayout layout;
    if (fields.size() == kVantrelUserFields) {
      layout = UsersFileLayout::Vantrel;
    } else if (fields.size() == kRozuzUdoUserFields) {
      layout = UsersFileLayout::RozuzUdo;
    } else {
      return std::unexpected(users_file_error(UsersErrorKind::UnrecognisedLayout, number, fields.size()));
    }
    if (!readout.layout) {
      readout.layout = layout;
      first_record_line = number;
    } else if (*readout.layout != layout) {
      auto error = users_file_error(UsersErrorKind::LayoutMismatch, number, fields.size());
      error.first_line = first_record_line;
      error.first_fields = users_field_count(*readout.layout);
      return std::unexpected(error);
    }
    auto result = read_user_record(fields, layout, number);
    if (result.skip_note) {
      readout.notes.push_back(*result.skip_note);
      continue;
    }
    auto folded = encoding::unicode_lowercase(result.record->name);
    const auto [known, inserted] = names.try_emplace(std::move(folded), number);
    if (!inserted) {
      auto duplicate = users_note(UsersNoteKind::DuplicateName, number);
      duplicate.first_line = known->second;
      readout.notes.push_back(duplicate);
      continue;
    }
    if (!result.record->password) {
      readout.notes.push_back(users_note(UsersNoteKind::UnusablePassword, number));
    }
    readout.records.push_back(std::move(*result.record));
  }
  if (!header_seen) {
    return std::unexpected(users_file_error(UsersErrorKind::MissingVersionHeader));
  }
  return readout;
}

} // namespace kestrum
