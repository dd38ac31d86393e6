#pragma once

// Why the operation log could not be started: its audit writer (a thread with storage
// of its own) or its managed log file writer (a thread over "operations.jsonl") did not
// come up and report ready. The service start shows the text after "OpenNap
// observability startup failed: ".
//
// Each is a struct with a `kind` plus the field of the kinds that carry one.

#include <cstdint>
#include <string>
#include <system_error>

#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

struct AuditWriterStartError {
  enum class Kind : std::uint8_t {
    ThreadStart, // "audit writer thread failed to start"
    Storage,     // "audit writer storage failed to initialize" (`storage` not shown)
    Stopped,     // "audit writer stopped before readiness"
  };

  Kind kind = Kind::ThreadStart;
  AccountStoreError storage; // Storage

  friend bool operator==(const AuditWriterStartError&, const AuditWriterStartError&) = default;
};

[[nodiscard]] std::string error_text(const AuditWriterStartError& error);
[[nodiscard]] std::string error_debug(const AuditWriterStartError& error);

struct OperationLogStartError {
  enum class Kind : std::uint8_t {
    AuditWriter,   // "audit writer startup failed: " + the audit writer's text
    Directory,     // "managed operation log directory is unavailable: " + `io`'s text
    WriterThread,  // "managed operation log writer thread could not start: " + `io`'s text
    WriterStopped, // "managed operation log writer stopped before readiness"
    File,          // "managed operation log file is unavailable: " + `io`'s text
  };

  Kind kind = Kind::WriterStopped;
  AuditWriterStartError audit_writer; // AuditWriter
  std::error_code io;                 // Directory, WriterThread, File

  friend bool operator==(const OperationLogStartError&, const OperationLogStartError&) = default;
};

[[nodiscard]] std::string error_text(const OperationLogStartError& error);
[[nodiscard]] std::string error_debug(const OperationLogStartError& error);

} // namespace kestrum
