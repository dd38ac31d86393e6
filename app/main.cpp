// The kestrum program entry.

#include "core/diagnostic_line.hpp"
#include "platform/file_limits.hpp"
#include "startup/command_line.hpp"

int main(int argc, char** argv) {
  // Every client session holds a socket: without this the default soft limit (often
  // 1024) caps the server far below its configured session limit. A failure only
  // leaves the lower limit in force.
  if (auto raised = kestrum::raise_open_file_limit(); !raised) {
    kestrum::DiagnosticLine("KESTRUM_OPEN_FILE_LIMIT_DEGRADED")
        .field("error", error_text(raised.error()))
        .emit();
  }
  kestrum::run_command_line(argc, argv);
}
