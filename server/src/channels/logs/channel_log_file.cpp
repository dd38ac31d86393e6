/*
 * Turns a channel name and a local time into a file name, then appends a run of lines to that
 * file. The character filter runs first and the full-stop and device-name rules after it, so those
 * two judge text that is already filtered. Nothing is kept between calls, and losses go to the
 * caller's failure count rather than to a return value.
 */
#include "channels/logs/channel_log_file.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

bool refused_in_file_names(char32_t c) noexcept {
  switch (c) {
  case U'"':
  case U'*':
  case U'/':
  case U':':
  case U'<':
  case U'>':
  case U'?':
  case U'\\':
  case U'|':
    return true;
  default:
    // Code point 0 is caught here too; left in, it would end the path early at c_str().
    return encoding::is_control_code_point(c);
  }
}

bool is_device_name(std::string_view stem) {
  // Without a full stop, find gives npos and the whole stem is kept. "Aux .txt" is cut to "aux"
  // and matches; "com0" and "com10" do not.
  std::string head(stem.substr(0, stem.find('.')));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) {
    head.pop_back();
  }
  head = encoding::ascii_lowercase(head);
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") {
    return true;
  }
  return head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) &&
         head[3] >= '1' && head[3] <= '9';
}

} // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(name, pos);
    if (!step.valid || refused_in_file_names(step.code_point)) {
      out += '_';
    } else {
      out.append(name.substr(pos, step.length));
    }
    // Advancing by the whole step turns a refused multi-byte character into one "_", not one per
    // byte.
    pos += step.length;
  }
  return out;
}

std::string channel_log_stem(std::string_view channel) {
  std::string stem = sanitize_file_name(channel);
  if (stem.find_first_not_of('.') == std::string::npos) {
    return "_";
  }
  if (is_device_name(stem)) {
    stem.insert(stem.begin(), '_');
  }
  return stem;
}

std::string channel_log_file_name(std::string_view channel, std::chrono::local_seconds at) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(at)};
  return fmt::format("{}-{:04}{:02}{:02}.log", channel_log_stem(channel),
                     static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

void append_channel_log_lines(const std::filesystem::path& folder, std::string_view channel,
                              std::span<const std::string_view> lines,
                              std::chrono::local_seconds at, ChannelLogFailureCount& failures) {
  if (lines.empty()) {
    return;
  }
  const std::filesystem::path path = folder / channel_log_file_name(channel, at);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      failures.record("open-failed");
    }
    return;
  }
  std::size_t bytes = 0;
  for (const std::string_view line : lines) {
    bytes += line.size() + 2;
  }
  std::string record;
  record.reserve(bytes);
  for (const std::string_view line : lines) {
    record += line;
    record += "\r\n";
  }
  std::size_t written_total = 0;
  // One write may take only part of the record, so the loop resumes at the first byte not yet
  // written.
  while (written_total < record.size()) {
    const ssize_t written =
        ::write(fd, record.data() + written_total, record.size() - written_total);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // Zero ends the loop as an error does, since retrying it could spin forever.
    if (written <= 0) {
      break;
    }
    written_total += static_cast<std::size_t>(written);
  }
  (void)::close(fd);
  // The lines whose record, CR LF included, did not reach the file whole.
  std::size_t end = 0;
  // Lines of 2 and 1 bytes end at 4 and 7: with 5 bytes written, the first is whole and the second
  // is counted.
  for (const std::string_view line : lines) {
    end += line.size() + 2;
    if (end > written_total) {
      failures.record("write-failed");
    }
  }
}

} // namespace kestrum
