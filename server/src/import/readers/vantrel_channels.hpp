#pragma once

// The earlier server's registered channels ("channels") and their messages of the day
// ("chmotd." + channel name).
//
// Lines as in legacy_text.hpp; a line is split by split_legacy_fields, and a line with no
// fields or whose first field is ";" is skipped. A channel line has 10 fields
// (RozuzUdo) or 13 (the earlier product); one file keeps one layout:
//   name topic member-limit level moderated private topic-changeable bans operators
//   voices [anonymous count anonymous-label]
// List fields (bans, operators, voices) are split by tokenize_payload. The first problem
// stops the read with a ChannelIssue naming the file, the line and the kind. Pure.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

enum class ChannelsLayout : std::uint8_t { Vantrel, RozuzUdo };

struct ImportedChannel {
  std::string name; // as decoded, letter case as written
  std::string topic;
  std::uint16_t member_limit = 0;
  std::uint8_t level = 0; // 0..4
  bool moderated = false;
  bool is_private = false;
  bool topic_changeable = false;
  std::vector<std::string> bans;      // normalised "user!address", first of repeats kept
  std::vector<std::string> operators; // ASCII lower case, first of repeats kept
  std::vector<std::string> voices;
  bool anonymous = false;
  std::string anonymous_label;
  std::optional<std::string> motd;
  std::uint64_t line = 0;
  friend bool operator==(const ImportedChannel&, const ImportedChannel&) = default;
};

struct ChannelImport {
  std::vector<ImportedChannel> channels;
  std::vector<std::string> unused_motd_files; // ascending byte order
  std::optional<ChannelsLayout> layout;
};

// "vantrel" or "rozuzudo".
[[nodiscard]] std::string_view layout_word(ChannelsLayout layout) noexcept;

struct ChannelIssue {
  enum class Kind : std::uint8_t {
    BareLf,
    StrayCr,
    Nul,
    NotCp932,
    FieldCount,
    MixedLayout,
    InvalidValue,
    UnsupportedCount,
    DuplicateChannel,
  };
  // Field ids of InvalidValue.
  enum class Field : std::uint8_t {
    Name,
    MemberLimit,
    Level,
    Moderated,
    Private,
    TopicChangeable,
    Bans,
    Operators,
    Voices,
    Anonymous,
  };
  std::string file; // "channels" or the chmotd file's name
  std::uint64_t line = 0;
  Kind kind = Kind::BareLf;
  std::size_t fields = 0;       // FieldCount, MixedLayout: the line's count
  std::uint64_t first_line = 0; // MixedLayout: the first channel's line; DuplicateChannel
  std::size_t expected = 0;     // MixedLayout: 10 or 13
  Field field = Field::Name;    // InvalidValue
  friend bool operator==(const ChannelIssue&, const ChannelIssue&) = default;
};

// "bare-lf", "stray-cr", ... "duplicate-channel".
[[nodiscard]] std::string_view issue_code(ChannelIssue::Kind kind) noexcept;
// "name", "member-limit", ... "anonymous".
[[nodiscard]] std::string_view field_name(ChannelIssue::Field field) noexcept;
[[nodiscard]] std::string issue_debug(const ChannelIssue& issue);

struct NumberedLine {
  std::uint64_t number = 0;
  std::string_view content;
};

// The lines of a strict CR LF file named `file`, or its first bare-lf, stray-cr or nul
// issue. Views into `bytes`.
[[nodiscard]] std::expected<std::vector<NumberedLine>, ChannelIssue> split_crlf_lines(
    std::string_view bytes, std::string_view file);

// `motd_files` maps file names ("chmotd.Lobby") to their bytes; empty when there are none.
[[nodiscard]] std::expected<ChannelImport, ChannelIssue> import_vantrel_channels(
    std::string_view channels, const std::map<std::string, std::string, std::less<>>& motd_files);

} // namespace kestrum
