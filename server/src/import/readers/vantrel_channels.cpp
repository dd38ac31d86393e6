/*
 * Builds the list of registered channels from the channels file and a map of message files, or
 * returns the first problem as a ChannelIssue. import_vantrel_channels first splits the whole file
 * into checked lines, then validates each channel line field by field and attaches its message
 * through read_motd. The first channel line fixes the layout for the rest, and a set of
 * lower-cased names catches repeats across lines. Message files that no channel claimed are listed
 * at the end. Nothing is kept between calls.
 */
#include "import/readers/vantrel_channels.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "import/readers/legacy_text.hpp"
#include "persistence/access/ban_masks.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {
namespace {

using ChannelIssueKind = ChannelIssue::Kind;
using ChannelField = ChannelIssue::Field;

// Both layouts share the meaning of the first ten fields; the longer one only adds three at the
// end, so indexes 0 to 9 are read the same way for either.
constexpr std::size_t kRozuzUdoChannelFields = 10;
constexpr std::size_t kVantrelChannelFields = 13;
constexpr std::string_view kChannelsFile = "channels";
// read_motd and the import loop both build file names from this prefix and the channel name. The
// two must agree, or files that were read would be listed as unused.
constexpr std::string_view kChannelMotdPrefix = "chmotd.";

ChannelIssue channel_issue(std::string_view file, std::uint64_t line, ChannelIssueKind kind) {
  ChannelIssue out;
  out.file = std::string(file);
  out.line = line;
  out.kind = kind;
  return out;
}

// Names the channels file itself, so it suits only problems found on a channel line, not those in
// a message file.
ChannelIssue invalid_channel_value(std::uint64_t line, ChannelField field) {
  auto out = channel_issue(kChannelsFile, line, ChannelIssueKind::InvalidValue);
  out.field = field;
  return out;
}

// Only the exact texts "0" and "1" count. Anything else, such as "00" or an empty field, gives
// none, which the callers report as InvalidValue.
std::optional<bool> channel_flag(std::string_view field) noexcept {
  if (field == "0") {
    return false;
  }
  if (field == "1") {
    return true;
  }
  return std::nullopt;
}

// The decoded tokens of a list field.
std::expected<std::vector<std::string>, ChannelIssue> list_tokens(std::string_view field,
                                                                  std::uint64_t line, ChannelField id) {
  std::vector<std::string> out;
  // This is a second split: split_legacy_fields has already removed the quotes around the field,
  // so one quoted field can hold several space-separated entries.
  for (const auto& token : protocol::tokenize_payload(field)) {
    auto decoded = encoding::decode_cp932(token.in(field));
    if (!decoded) {
      // Bytes that do not decode inside a list are reported as InvalidValue with the list's id,
      // while in a name or topic they are NotCp932.
      return std::unexpected(invalid_channel_value(line, id));
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Names lower-cased (ASCII), a name whose Unicode lower case was seen before dropped.
std::vector<std::string> distinct_names(std::vector<std::string> names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& name : names) {
    // Repeats are found by Unicode lower case, but the stored name is lowered in ASCII only.
    // "ALICE" and "alice" give one "alice"; "Ä" followed by "ä" keeps the first, still written
    // "Ä".
    if (seen.insert(encoding::unicode_lowercase(name)).second) {
      out.push_back(encoding::ascii_lowercase(name));
    }
  }
  return out;
}

// No file gives an empty optional, while a file with nothing but empty lines gives a present,
// empty message. The lookup uses the letter case of the channel name, so channel "Lobby" finds
// "chmotd.Lobby" but not "chmotd.lobby".
std::expected<std::optional<std::string>, ChannelIssue> read_motd(
    const std::map<std::string, std::string, std::less<>>& files, const std::string& name) {
  const auto file_name = std::string(kChannelMotdPrefix) + name;
  const auto found = files.find(file_name);
  if (found == files.end()) {
    return std::optional<std::string>{};
  }
  auto lines = split_crlf_lines(found->second, file_name);
  if (!lines) {
    return std::unexpected(lines.error());
  }
  std::vector<std::string> decoded;
  for (const auto& line : *lines) {
    auto text = encoding::decode_cp932(line.content);
    if (!text) {
      // The issue names the message file and counts lines within it, not within the channels file.
      return std::unexpected(channel_issue(file_name, line.number, ChannelIssueKind::NotCp932));
    }
    decoded.push_back(std::move(*text));
  }
  // Only trailing empty lines are dropped; inner ones stay. The lines "Hi", "", "Bye", "" become
  // "Hi" and "Bye" with two line feeds between them and none at the end.
  while (!decoded.empty() && decoded.back().empty()) {
    decoded.pop_back();
  }
  std::string motd;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (i > 0) {
      motd += '\n';
    }
    motd += decoded[i];
  }
  return std::optional<std::string>(std::move(motd));
}

} // namespace

std::string_view layout_word(ChannelsLayout layout) noexcept {
  return layout == ChannelsLayout::Vantrel ? "vantrel" : "rozuzudo";
}

std::string_view issue_code(ChannelIssue::Kind kind) noexcept {
  // Indexed by the kind's value, so the order must match ChannelIssue::Kind.
  constexpr std::string_view codes[] = {"bare-lf",      "stray-cr",      "nul",
                                        "not-cp932",    "field-count",   "mixed-layout",
                                        "invalid-value", "unsupported-count", "duplicate-channel"};
  return codes[static_cast<std::size_t>(kind)];
}

std::string_view field_name(ChannelIssue::Field field) noexcept {
  // Indexed by the field's value, so the order must match ChannelIssue::Field.
  constexpr std::string_view names[] = {"name",    "member-limit", "level",     "moderated",
                                        "private", "topic-changeable", "bans", "operators",
                                        "voices",  "anonymous"};
  return names[static_cast<std::size_t>(field)];
}

std::string issue_debug(const ChannelIssue& channel_issue) {
  std::string detail;
  // Prints the extra members only for the kinds that set them. Kinds without any fall to the
  // default and appear as their kebab-case code.
  switch (channel_issue.kind) {
  case ChannelIssueKind::FieldCount:
    detail = fmt::format("FieldCount({})", channel_issue.fields);
    break;
  case ChannelIssueKind::MixedLayout:
    detail = fmt::format("MixedLayout {{ fields: {}, first_line: {}, expected: {} }}", channel_issue.fields,
                         channel_issue.first_line, channel_issue.expected);
    break;
  case ChannelIssueKind::InvalidValue:
    detail = fmt::format("InvalidValue({})", field_name(channel_issue.field));
    break;
  case ChannelIssueKind::DuplicateChannel:
    detail = fmt::format("DuplicateChannel {{ first_line: {} }}", channel_issue.first_line);
    break;
  default:
    detail = std::string(issue_code(channel_issue.kind));
    break;
  }
  return fmt::format("ChannelIssue {{ file: {:?}, line: {}, kind: {} }}", channel_issue.file, channel_issue.line,
                     detail);
}

// Serves both the channels file and the message files. A fault on any line discards the lines
// already collected, so a caller sees either every line or one issue. The views returned stay
// valid only as long as `bytes` does.
std::expected<std::vector<NumberedLine>, ChannelIssue> split_crlf_lines(std::string_view bytes,
                                                                         std::string_view file) {
  std::vector<NumberedLine> out;
  CrlfLineReader lines(bytes);
  while (const auto line = lines.next()) {
    if (const auto fault = line_fault_kind(line->fault, ChannelIssueKind::BareLf,
                                           ChannelIssueKind::StrayCr, ChannelIssueKind::Nul)) {
      return std::unexpected(channel_issue(file, line->number, *fault));
    }
    out.push_back({line->number, line->content});
  }
  return out;
}

std::expected<ChannelImport, ChannelIssue> import_vantrel_channels(
    std::string_view channels, const std::map<std::string, std::string, std::less<>>& motd_files) {
  // The whole file passes the line checks before any field is read, so a NUL on the last line is
  // reported ahead of a wrong field count on the first.
  auto lines = split_crlf_lines(channels, kChannelsFile);
  if (!lines) {
    return std::unexpected(lines.error());
  }
  ChannelImport result;
  std::uint64_t first_channel_line = 0;
  std::unordered_map<std::string, std::uint64_t> keys; // ASCII-lowered name -> line
  std::set<std::string, std::less<>> used_motd_files;
  for (const auto& [number, content] : *lines) {
    const auto fields = split_legacy_fields(content);
    // The marker must be a field of its own: "; old room" is skipped, but ";old room" is taken as
    // a channel line and fails on its field count.
    if (fields.empty() || fields[0] == ";") {
      continue;
    }
    if (fields.size() != kRozuzUdoChannelFields && fields.size() != kVantrelChannelFields) {
      auto out = channel_issue(kChannelsFile, number, ChannelIssueKind::FieldCount);
      out.fields = fields.size();
      return std::unexpected(out);
    }
    const auto layout =
        fields.size() == kVantrelChannelFields ? ChannelsLayout::Vantrel : ChannelsLayout::RozuzUdo;
    if (!result.layout) {
      result.layout = layout;
      first_channel_line = number;
    } else if (*result.layout != layout) {
      auto out = channel_issue(kChannelsFile, number, ChannelIssueKind::MixedLayout);
      out.fields = fields.size();
      out.first_line = first_channel_line;
      out.expected = *result.layout == ChannelsLayout::Vantrel ? kVantrelChannelFields : kRozuzUdoChannelFields;
      return std::unexpected(out);
    }
    auto name = encoding::decode_cp932(fields[0]);
    if (!name) {
      return std::unexpected(channel_issue(kChannelsFile, number, ChannelIssueKind::NotCp932));
    }
    // The limit of 32 counts bytes of the decoded name, not characters. The explicit length 3 is
    // needed because the set begins with a NUL, which would otherwise end the string at once.
    if (name->empty() || name->size() > 32 ||
        name->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::unexpected(invalid_channel_value(number, ChannelField::Name));
    }
    // Must run before the name is moved into the channel. "Lobby" and "LOBBY" collide, but names
    // that differ only in the case of non-ASCII letters do not. On a collision, `known` points at
    // the earlier entry and so gives its line.
    const auto [known, inserted] = keys.try_emplace(encoding::ascii_lowercase(*name), number);
    if (!inserted) {
      auto out = channel_issue(kChannelsFile, number, ChannelIssueKind::DuplicateChannel);
      out.first_line = known->second;
      return std::unexpected(out);
    }
    ImportedChannel channel;
    channel.line = number;
    channel.name = std::move(*name);
    auto topic = encoding::decode_cp932(fields[1]);
    if (!topic) {
      return std::unexpected(channel_issue(kChannelsFile, number, ChannelIssueKind::NotCp932));
    }
    channel.topic = std::move(*topic);
    // The parser sees only text free of signs, blanks and other non-digits; an empty field gets
    // through this test and is left to the parser. The cap of 65535 makes the cast to 16 bits
    // lossless.
    const auto limit = fields[2].find_first_not_of("0123456789") == std::string_view::npos
                           ? encoding::parse_unsigned_decimal(fields[2], 65535)
                           : std::nullopt;
    if (!limit) {
      return std::unexpected(invalid_channel_value(number, ChannelField::MemberLimit));
    }
    channel.member_limit = static_cast<std::uint16_t>(*limit);
    // Exactly one character is allowed, so "04" is refused as well as "5".
    if (fields[3].size() != 1 || fields[3][0] < '0' || fields[3][0] > '4') {
      return std::unexpected(invalid_channel_value(number, ChannelField::Level));
    }
    channel.level = static_cast<std::uint8_t>(fields[3][0] - '0');
    // The order matches fields 4, 5 and 6, and each entry pairs the id to report with the member
    // to set. The pointers refer into `channel`, which is not moved until the loop is done.
    const std::pair<ChannelField, bool*> flags[] = {{ChannelField::Moderated, &channel.moderated},
                                             {ChannelField::Private, &channel.is_private},
                                             {ChannelField::TopicChangeable, &channel.topic_changeable}};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto value = channel_flag(fields[4 + i]);
      if (!value) {
        return std::unexpected(invalid_channel_value(number, flags[i].first));
      }
      *flags[i].second = *value;
    }
    auto bans = list_tokens(fields[7], number, ChannelField::Bans);
    if (!bans) {
      return std::unexpected(bans.error());
    }
    std::unordered_set<std::string> seen_bans;
    for (const auto& mask : *bans) {
      const auto pair = parse_ban_mask(mask);
      auto normalised = pair.user_mask + '!' + pair.address_mask;
      // Repeats are judged on the normalised text, so two spellings that parse to the same masks
      // are stored once, at the place of the first.
      if (seen_bans.insert(normalised).second) {
        channel.bans.push_back(std::move(normalised));
      }
    }
    auto operators = list_tokens(fields[8], number, ChannelField::Operators);
    if (!operators) {
      return std::unexpected(operators.error());
    }
    channel.operators = distinct_names(std::move(*operators));
    auto voices = list_tokens(fields[9], number, ChannelField::Voices);
    if (!voices) {
      return std::unexpected(voices.error());
    }
    channel.voices = distinct_names(std::move(*voices));
    // Indexes 10 to 12 exist only in this layout. Channels from a ten-field file keep `anonymous`
    // false and an empty label.
    if (layout == ChannelsLayout::Vantrel) {
      const auto anonymous = channel_flag(fields[10]);
      if (!anonymous) {
        return std::unexpected(invalid_channel_value(number, ChannelField::Anonymous));
      }
      channel.anonymous = *anonymous;
      // Compared as text, so "00" is refused too.
      if (fields[11] != "0") {
        return std::unexpected(channel_issue(kChannelsFile, number, ChannelIssueKind::UnsupportedCount));
      }
      auto label = encoding::decode_cp932(fields[12]);
      if (!label) {
        return std::unexpected(channel_issue(kChannelsFile, number, ChannelIssueKind::NotCp932));
      }
      channel.anonymous_label = std::move(*label);
    }
    auto motd = read_motd(motd_files, channel.name);
    if (!motd) {
      return std::unexpected(motd.error());
    }
    // Records the file even when its message came out empty, since it did belong to a channel.
    if (*motd) {
      used_motd_files.insert(std::string(kChannelMotdPrefix) + channel.name);
    }
    channel.motd = std::move(*motd);
    result.channels.push_back(std::move(channel));
  }
  // The map iterates in ascending key order, which gives the result its order. Unclaimed files are
  // never split or decoded, so bad bytes in them do not stop the import.
  for (const auto& [file, bytes] : motd_files) {
    if (!used_motd_files.contains(file)) {
      result.unused_motd_files.push_back(file);
    }
  }
  return result;
}

} // namespace kestrum
