#pragma once

// DataPortProbeScheduler: the port through which the session runtime asks for a check of
// a session's announced data port. The connection intake implements it (the data-port
// probe tracker, intake/data_port_probe.hpp); the service start puts it in the session
// runtime record.

#include "registry/session_handle.hpp"

namespace kestrum {

// Thread-safe; `schedule` returns at once and never fails: a probe already running for
// the session runs once more after it ends instead of a second one starting.
class DataPortProbeScheduler {
public:
  virtual ~DataPortProbeScheduler() = default;
  // Called when a session has completed its login and when a change of its data port
  // has been applied.
  virtual void schedule(const SessionHandle& session) = 0;
};

} // namespace kestrum
