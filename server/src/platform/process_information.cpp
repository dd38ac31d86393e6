/*
 * Reads Linux figures as text from /proc and through statvfs and turns them into numbers. Values
 * that cannot be read or parsed become none, 0 or an empty string rather than an error. Processor
 * use needs two readings, since the kernel gives only a running total of ticks, so a reader
 * carries the pid, ticks and time of one refresh_process call over to the next. The volume and
 * host queries keep nothing between calls.
 */
#include "platform/process_information.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

#include <sys/statvfs.h>
#include <unistd.h>

namespace kestrum {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. An empty file gives an empty string; none means that it could not be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Stops at the first character that is not a digit, so "2048 kB" gives 2048 and "2399.998" gives
// 2399. Text without a leading digit, a minus sign included, and values above 64 bits give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// The value after "key:" on the line that starts with `key` in a "key: value" listing.
std::optional<std::string_view> listed_value(std::string_view listing, std::string_view key,
                                             std::size_t& from) {
  // The key must begin the line, so "write_bytes" does not match "cancelled_write_bytes". `from`
  // ends up just past the matching line; a caller looking for another key sets it back to 0, which
  // makes the order of the lines irrelevant.
  while (from < listing.size()) {
    std::size_t end = listing.find('\n', from);
    if (end == std::string_view::npos) {
      end = listing.size();
    }
    const std::string_view line = listing.substr(from, end - from);
    // For a last line without a newline this goes one past the size, which the loop condition
    // takes as the end.
    from = end + 1;
    if (line.starts_with(key)) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        return value;
      }
    }
  }
  return std::nullopt;
}

class LinuxProcessInformation final : public ProcessInformation {
public:
  std::optional<ProcessFigures> refresh_process(int pid) override {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::optional<std::string> stat = read_small_file(base + "/stat");
    if (!stat) {
      return std::nullopt;
    }
    // The command name is in parentheses and may hold anything; the fields after it
    // are separated by single spaces, the state being field 3.
    const std::size_t close = stat->rfind(')');
    // The search runs from the back because a name may itself hold a parenthesis: in "7 (a) b) S
    // 1" the first one would cut the name short and shift every field.
    if (close == std::string::npos) {
      return std::nullopt;
    }
    // The views point into `stat`, which must stay alive and unchanged while they are used.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
      }
      const std::size_t space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    }
    // fields[0] is field 3 (state): utime 14, stime 15, vsize 23, rss 24.
    if (fields.size() < 22) {
      return std::nullopt;
    }
    // Field n sits at index n - 3: utime (14) at 11, rss (24) at 21. Index 21 is the highest one
    // read, hence the minimum of 22 fields.
    const auto utime = parse_u64(fields[11]);
    const auto stime = parse_u64(fields[12]);
    const auto vsize = parse_u64(fields[20]);
    const auto rss_pages = parse_u64(fields[21]);
    if (!utime || !stime || !vsize || !rss_pages) {
      return std::nullopt;
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    ProcessFigures figures;
    // The resident size is listed in pages, the virtual size in bytes: 2560 pages of 4096 bytes
    // are 10485760 bytes.
    figures.resident_memory_bytes =
        *rss_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
    figures.virtual_memory_bytes = *vsize;

    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t ticks = *utime + *stime;
    // Without an earlier reading of the same pid the percentage stays 0. The tick comparison also
    // covers a pid taken over by a new process, whose smaller total would wrap the unsigned
    // subtraction; the time comparison prevents a division by zero.
    if (previous_pid_ == pid && ticks_per_second > 0 && now > previous_time_ &&
        ticks >= previous_ticks_) {
      // With 100 ticks per second, 150 new ticks are 1.5 busy seconds; over 1 elapsed second that
      // is 150 percent.
      const double busy =
          static_cast<double>(ticks - previous_ticks_) / static_cast<double>(ticks_per_second);
      const double elapsed = std::chrono::duration<double>(now - previous_time_).count();
      figures.cpu_percent = busy / elapsed * 100.0;
    }
    // Stored even when no percentage was computed, so the next refresh has a base. Refreshing two
    // pids in turn through one reader therefore gives 0 each time.
    previous_pid_ = pid;
    previous_ticks_ = ticks;
    previous_time_ = now;

    // The kernel may refuse this file for another user's process; the disk figures then stay none
    // and the rest is still returned.
    if (const std::optional<std::string> io = read_small_file(base + "/io")) {
      std::size_t from = 0;
      if (const auto read = listed_value(*io, "read_bytes", from)) {
        figures.disk_read_bytes = parse_u64(*read);
      }
      from = 0;
      if (const auto written = listed_value(*io, "write_bytes", from)) {
        figures.disk_written_bytes = parse_u64(*written);
      }
    }
    return figures;
  }

  std::optional<VolumeSpace> volume_space(const std::filesystem::path& path) override {
    struct statvfs volume{};
    if (::statvfs(path.c_str(), &volume) != 0) {
      return std::nullopt;
    }
    // The block counts are in units of f_frsize; f_bsize stands in only when that is 0.
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    // f_bavail leaves out the blocks reserved for the superuser, so total minus free can exceed
    // the space in use.
    return VolumeSpace{static_cast<std::uint64_t>(volume.f_bavail) * unit,
                       static_cast<std::uint64_t>(volume.f_blocks) * unit};
  }

  HostFigures refresh_host() override {
    HostFigures host;
    if (const std::optional<std::string> meminfo = read_small_file("/proc/meminfo")) {
      std::size_t from = 0;
      if (const auto total = listed_value(*meminfo, "MemTotal", from)) {
        host.total_memory_bytes = parse_u64(*total).value_or(0) * 1024; // listed in kB
      }
    }
    const std::optional<std::string> cpuinfo = read_small_file("/proc/cpuinfo");
    if (!cpuinfo) {
      return host;
    }
    // One block per processor, blocks separated by an empty line.
    std::string_view rest = *cpuinfo;
    // Each round cuts one block off the front; the last block may lack the empty line after it.
    while (!rest.empty()) {
      std::size_t end = rest.find("\n\n");
      const std::string_view block = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      std::size_t from = 0;
      // A block without a processor number describes no processor and adds no entry. One that has
      // it is counted even if its name and clock are absent.
      if (!listed_value(block, "processor", from)) {
        continue;
      }
      ProcessorInfo processor;
      from = 0;
      if (const auto brand = listed_value(block, "model name", from)) {
        processor.brand = std::string(*brand);
      }
      from = 0;
      if (const auto mhz = listed_value(block, "cpu MHz", from)) {
        processor.frequency_mhz = parse_u64(*mhz).value_or(0);
      }
      host.processors.push_back(std::move(processor));
    }
    return host;
  }

private:
  // No process has pid -1, so the first refresh finds no match and reports 0 percent.
  int previous_pid_ = -1;
  std::uint64_t previous_ticks_ = 0;
  std::chrono::steady_clock::time_point previous_time_{};
};

} // namespace

std::unique_ptr<ProcessInformation> make_system_process_information() {
  return std::make_unique<LinuxProcessInformation>();
}

} // namespace kestrum
