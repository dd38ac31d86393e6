#pragma once

// The program entry: the command chosen by the first word after the program name.
//
//   (no words at all)                 "unsupported arguments", exit 2
//   kestrum                           resident mode (resident_mode.hpp)
//   kestrum --version                 the version line on standard output, exit 0
//   kestrum serve ...                 the serve command (serve_options.hpp)
//   kestrum init ...                  the init command
//   kestrum reset-admin-password ...  the administrator password reset
//   kestrum import-vantrel ...        the import from the earlier server
//   kestrum inventory-vantrel --source <path>
//                                     the inventory of the earlier server's data
//   anything else                     "unsupported argument: <word>" (or "unsupported
//                                     non-Unicode argument"), exit 2
//
// Words are compared as exact bytes: case-sensitive, no trimming, no prefixes. Exit
// codes of every command: 0 success, 1 a start-up or runtime failure, 2 arguments that
// cannot be used. Usage errors are one line on standard error; the entry adds nothing
// to a command's own output.
//
// Files: the entry sets the process's file-mode creation mask to 077 before any
// command runs, so everything the program creates in a data root (the database, its
// side files, backups, staging files, logs) is readable by its owner only; directories
// are created 0700.

#include <string>
#include <vector>

namespace kestrum {

// Runs the command the words choose (words[0] is the program name) and returns its exit
// code. Does not set the file-mode mask.
[[nodiscard]] int run_command_words(const std::vector<std::string>& words);

// The process entry: sets the file-mode mask, runs the command, flushes standard output
// and ends the process with the command's exit code; after a restart that a serve run
// recorded and ended with 0, the restart's own end instead (restart_exit.hpp: the new
// image in this process, or the restart exit code).
[[noreturn]] void run_command_line(int argc, char** argv);

} // namespace kestrum
