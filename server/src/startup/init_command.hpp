#pragma once

// `init --data-dir <absolute-path>`: prepares a new data root without starting the
// server. Creates the directory (one level) and its layout under the data-root lock,
// then creates and migrates "main.sqlite", so that `serve` and the command-line import
// find an initialised root. Running it again on the same root changes nothing.
//
//   words other than exactly `--data-dir <value>`
//       "unsupported arguments: use init --data-dir <absolute-path>"          exit 2
//   a data-root failure (a relative path too)   its JSON line                 exit 1
//   the database cannot be opened or migrated   a data-root JSON line with stage
//       "open-main-database", the database path, the recovery "correct the main.sqlite
//       file or move it aside and retry" and the error                        exit 1
//   success                                     nothing printed               exit 0
//
// The database is closed and the lock released before it returns. Blocking.

#include <span>
#include <string>

namespace kestrum {

[[nodiscard]] int run_init_command(std::span<const std::string> words);

} // namespace kestrum
