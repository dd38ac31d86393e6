#pragma once

// A session runtime whose console actions land in a test's operation log.

#include <memory>

#include "observability/operation_log.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum::testing {

// Has `runtime` record into `log` what it does, its console user named "Console".
inline void record_console_actions(SessionRuntime& runtime, const OperationLogFixture& log) {
  runtime.operation_log = std::make_shared<const OperationLog>(*log.log);
  runtime.console_username.store("Console");
}

} // namespace kestrum::testing
