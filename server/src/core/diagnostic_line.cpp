#include "core/diagnostic_line.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

namespace kestrum {
namespace {

std::mutex sink_mutex;
DiagnosticSink current_sink; // empty: standard error

// Writes `line` and its end of line. One writev() per line keeps lines whole when several
// threads log at once, without copying the line to put the end after it.
void write_to_stderr(std::string_view line) {
  static constexpr char kEnd = '\n';
  std::array<iovec, 2> parts{iovec{const_cast<char*>(line.data()), line.size()},
                             iovec{const_cast<char*>(&kEnd), 1}};
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n =
        ::writev(STDERR_FILENO, &parts[first], static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // nowhere left to report this
    }
    auto written = static_cast<std::size_t>(n);
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
}

} // namespace

// Room for a typical line with its fields from the start: a line grown field by field
// moved its bytes two or three times.
constexpr std::size_t kTypicalLineBytes = 192;

DiagnosticLine::DiagnosticLine(std::string_view event) {
  line_.reserve(std::max(kTypicalLineBytes, event.size()));
  line_ += event;
}

DiagnosticLine& DiagnosticLine::field(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  append_escaped_value(line_, value);
  return *this;
}

DiagnosticLine& DiagnosticLine::raw_field(std::string_view key, std::string_view value) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += value;
  return *this;
}

void DiagnosticLine::emit() const {
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    std::string whole;
    whole.reserve(line_.size() + 1);
    whole += line_;
    whole += '\n';
    current_sink(whole);
  } else {
    write_to_stderr(line_);
  }
}

void append_escaped_value(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0; // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte != 0x7f) {
      continue;
    }
    out.append(value.data() + run, i - run);
    run = i + 1;
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  out.append(value.data() + run, value.size() - run);
}

ScopedDiagnosticSink::ScopedDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(sink_mutex);
  previous_ = std::exchange(current_sink, std::move(sink));
}

ScopedDiagnosticSink::~ScopedDiagnosticSink() {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(previous_);
}

} // namespace kestrum
