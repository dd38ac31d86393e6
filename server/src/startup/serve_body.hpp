#pragma once

// run_serve: the body of the serve command, the one asynchronous routine that brings
// the server up, waits for its end and takes it down again. Its result is the process
// exit code: 0 after an orderly end, 1 after a start-up or runtime failure.
//
// Start-up, in order; a fatal step prints its line, releases what exists (the data-root
// lock last) and ends with 1:
//   - the termination signal watcher: SIGINT and SIGTERM set the ShutdownWatch from here
//     on, so a signal during start-up is a shutdown request honoured once the wait
//     begins (never the default action in the middle of start-up);
//   - the data root, opened and locked (its JSON failure line);
//   - the staged import and the staged restore ("KESTRUM_MAIN_RESTORE_APPLIED
//     restart_generation=new", "KESTRUM_MAIN_RESTORE_DEGRADED error=..." goes on,
//     "KESTRUM_MAIN_RESTORE_UNRECOVERABLE error=..." ends);
//   - the main database ("failed to open persistent storage: " E);
//   - the stored administration access policy ("failed to load administration access
//     policy: " E) and the access decision ("failed to derive administration access
//     policy: " E);
//   - the administration listener and its bind-admin state lines (admin_listener.hpp;
//     no listener at all: the JSON failure report);
//   - the available parallelism ("system parallelism is unavailable");
//   - the diagnostic log; the OpenNap service ("failed to start OpenNap runtime: " E);
//   - the version line on standard error;
//   - the hourly backup and backup-storage tasks; the metric worker ("failed to start
//     metric worker: " E, after the service shutdown); the process metrics ("process
//     metrics are unavailable: " E goes on without them); the minute roll-over of the
//     activity counters; the administration server with its routes (the shutdown route
//     on --shutdown-path); the port-mapping task.
// Then it waits (serve_end.hpp) and ends in order: stops the administration server,
// begins the service shutdown, awaits the port-mapping task, cancels the minute
// roll-over and the backup tasks, shuts the service and the process metrics down, stops
// the metric worker, cancels the signal watcher, checkpoints the main database (stage
// "exit") and decides the exit code (serve_end.hpp).

#include <boost/asio/awaitable.hpp>

#include "startup/serve_options.hpp"

namespace kestrum {

class ServeRuntime;

// Runs on `runtime`'s I/O context; blocking steps go to its blocking pool.
[[nodiscard]] boost::asio::awaitable<int> run_serve(ServeOptions options, ServeRuntime& runtime);

} // namespace kestrum
