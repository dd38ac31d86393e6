#pragma once

// `reset-admin-password [--data-root <absolute-path>]`: the way back in for locked-out
// administrators. Removes the stored administration user name and password and sets the
// administration access to this computer only (loopback) without a password, in one
// transaction with an audit row whose actor is "command-line". The server that uses the
// data root must be stopped first: the data-root lock is tried once.
//
//   no words: the data root is the program's directory; when that cannot be found
//       "reset-admin-password could not locate the program directory: " E    exit 2
//   any other words than `--data-root <absolute-path>`: the usage line
//       "unsupported arguments: use reset-admin-password [--data-root <absolute-path>]
//       (removes ...; stop the server that uses the data root first)"         exit 2
//   a data-root failure (no "main.sqlite", a running server)  its JSON line   exit 1
//   the database cannot be opened or the reset fails
//       {"error":"<storage error>","stage":"reset-admin-password"}           exit 1
//   success, on standard output
//       "admin_credentials=removed admin_access=loopback-without-password" (or
//       "absent" when no credentials were stored)                             exit 0
//
// The database is closed and the lock released before it returns. Blocking.

#include <span>
#include <string>

namespace kestrum {

[[nodiscard]] int run_reset_admin_password_command(std::span<const std::string> words);

} // namespace kestrum
