#pragma once

// The two console streams of the command words: plain result lines for the user on
// standard output, and usage errors, failure lines and JSON state lines on standard
// error. Diagnostic event lines ("KESTRUM_...") do not come through here; they go
// through core/diagnostic_line.hpp.
//
// A standard-error line is written with one write(2) of the text and its line feed, so
// lines from different threads never interleave. Standard-output lines go through the C
// stream (buffered); the program entry flushes it before the process ends. Nothing here
// escapes or changes the text. Thread-safe.

#include <string_view>

namespace kestrum {

// Writes `text` and a line feed to standard error.
void write_error_line(std::string_view text);

// Writes `text` and a line feed to standard output.
void write_output_line(std::string_view text);

} // namespace kestrum
