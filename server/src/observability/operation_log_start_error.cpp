/*
 * Turns start errors into two strings: error_text gives a sentence, error_debug a compact form
 * built on the kind's name. For the kind AuditWriter, the OperationLogStartError overloads call
 * the AuditWriterStartError ones, so a nested failure reads from the outside in. A field is read
 * only under a kind that carries it, so the others may keep their defaults.
 */
#include "observability/operation_log_start_error.hpp"

namespace kestrum {

std::string error_text(const AuditWriterStartError& error) {
  switch (error.kind) {
  case AuditWriterStartError::Kind::ThreadStart:
    return "audit writer thread failed to start";
  case AuditWriterStartError::Kind::Storage:
    return "audit writer storage failed to initialize";
  case AuditWriterStartError::Kind::Stopped:
    return "audit writer stopped before readiness";
  }
  // Reached only by a value outside the enumerators, which then reads as Stopped; with no default
  // label, compilers can warn about a new kind left unhandled.
  return "audit writer stopped before readiness";
}

std::string error_debug(const AuditWriterStartError& error) {
  switch (error.kind) {
  case AuditWriterStartError::Kind::ThreadStart:
    return "ThreadStart";
  case AuditWriterStartError::Kind::Storage:
    // The storage error's detail shows up only in this form; error_text drops it.
    return "Storage(" + error_debug(error.storage) + ")";
  case AuditWriterStartError::Kind::Stopped:
    return "Stopped";
  }
  return "Stopped";
}

std::string error_text(const OperationLogStartError& error) {
  using Kind = OperationLogStartError::Kind;
  switch (error.kind) {
  case Kind::AuditWriter:
    return "audit writer startup failed: " + error_text(error.audit_writer);
  case Kind::Directory:
    return "managed operation log directory is unavailable: " + error.io.message();
  case Kind::WriterThread:
    return "managed operation log writer thread could not start: " + error.io.message();
  case Kind::WriterStopped:
    return "managed operation log writer stopped before readiness";
  case Kind::File:
    return "managed operation log file is unavailable: " + error.io.message();
  }
  return "managed operation log writer stopped before readiness";
}

std::string error_debug(const OperationLogStartError& error) {
  using Kind = OperationLogStartError::Kind;
  switch (error.kind) {
  case Kind::AuditWriter:
    // With a Storage failure inside, this gives "AuditWriter(Storage(...))".
    return "AuditWriter(" + error_debug(error.audit_writer) + ")";
  case Kind::Directory:
    return "Directory(" + error.io.message() + ")";
  case Kind::WriterThread:
    return "WriterThread(" + error.io.message() + ")";
  case Kind::WriterStopped:
    return "WriterStopped";
  case Kind::File:
    return "File(" + error.io.message() + ")";
  }
  return "WriterStopped";
}

} // namespace kestrum
