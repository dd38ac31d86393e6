#pragma once

// run_serve: the body of the serve command, the one asynchronous routine that brings
// the server up, waits for its end and takes it down again. Its result is the process
// exit code: 0 after an orderly end, 1 after a start-up or runtime failure.
//
// What it does so far, in order:
//   1. opens and locks the data root (open_data_root_for_serve); a failure is printed
//      as the data-root JSON line and ends with 1;
//   2. opens the main database "main.sqlite" in it (Database::open: create, migrate,
//      verify); a failure prints "failed to open persistent storage: " and the error
//      and ends with 1;
//   3. prints the version line on standard error;
//   4. waits until SIGINT or SIGTERM arrives;
//   5. checkpoints the main database (stage "exit"; a failure is logged and does not
//      change the exit code), releases the data root and its lock last, and ends with 0.
// The later start-up steps (administration listener, OpenNap service, workers) are
// added here in their place.

#include <boost/asio/awaitable.hpp>

#include "serve_options.hpp"

namespace kestrum {

class ServeRuntime;

// Runs on `runtime`'s I/O context; blocking steps go to its blocking pool.
[[nodiscard]] boost::asio::awaitable<int> run_serve(ServeOptions options, ServeRuntime& runtime);

} // namespace kestrum
