#pragma once

// The `serve` command word: what runs between the command line and the serve body.

#include <span>
#include <string>

namespace kestrum {

// The serve command: starts the standard-error tee, reads the options, records the
// restart exit code, builds the runtime and runs the serve body on it until it ends,
// then stops the tee and flushes the diagnostic log (up to 2 s); returns the body's exit
// code (2 for a usage error, 1 when the runtime cannot be built). A restart requested
// while serving is left recorded for the program's entry to finish. Runs on the main
// thread before any other thread exists.
[[nodiscard]] int parse_serve_arguments(std::span<const std::string> words);

} // namespace kestrum
