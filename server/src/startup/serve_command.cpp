/*
 * Runs one `serve` invocation from its words to its exit code. The standard-error tee goes in
 * before the words are read and comes out after the runtime has shut down, so a usage error passes
 * through it as well. Each step that can fail prints one line and returns before the later steps
 * begin.
 */
#include "startup/serve_command.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "core/console_lines.hpp"
#include "observability/diagnostic_log.hpp"
#include "platform/heap_trim.hpp"
#include "startup/restart_exit.hpp"
#include "startup/serve_body.hpp"
#include "startup/serve_options.hpp"
#include "startup/serve_runtime.hpp"
#include "startup/stderr_tee.hpp"

namespace kestrum {

namespace {

// Everything of `serve` between starting and stopping the standard-error tee.
int run_serve_command(std::span<const std::string> words) {
  auto arguments = read_serve_arguments(words);
  if (!arguments) {
    write_error_line(arguments.error().message);
    return arguments.error().exit_code;
  }
  if (arguments->restart_exit_code) {
    // A nonzero return is the code recorded earlier. Accepted codes start at 1, so 0 can stand for
    // none held.
    const std::uint8_t held = set_restart_exit_code(*arguments->restart_exit_code);
    if (held != 0) {
      write_error_line("restart exit code is already set to " + std::to_string(held) +
                       " in this process");
      return 2;
    }
  }
  keep_heap_top_room();
  // One loop is started when the processor count cannot be determined.
  auto runtime = ServeRuntime::start(available_parallelism().value_or(1));
  if (!runtime) {
    write_error_line("failed to start administration runtime: " + runtime.error());
    return 1;
  }
  int exit_code = 0;
  {
    // The block ends the trimmer's life before shutdown() stops the loops.
    const HeapTrimmer trimmer;
    exit_code = (*runtime)->block_on(run_serve(std::move(arguments->options), **runtime));
  }
  (*runtime)->shutdown();
  return exit_code;
}

} // namespace

int parse_serve_arguments(std::span<const std::string> words) {
  install_stderr_tee();
  const int exit_code = run_serve_command(words);
  stop_stderr_tee();
  // The tee fed the diagnostic log up to its stop; what it queued is written now.
  (void)flush_diagnostic_log(std::chrono::seconds(2));
  return exit_code;
}

} // namespace kestrum
