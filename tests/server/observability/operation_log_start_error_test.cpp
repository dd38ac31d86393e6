/*
 * Pins the texts for a failed start of the operation log, where an outer error wraps an inner one
 * and each level puts its own words before the next. System messages are taken from a real error
 * code, as their wording depends on the platform.
 */
#include "observability/operation_log_start_error.hpp"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(OperationLogStartError, TextsNestAsTheStartShowsThem) {
  OperationLogStartError audit;
  audit.kind = OperationLogStartError::Kind::AuditWriter;
  audit.audit_writer.kind = AuditWriterStartError::Kind::Storage;
  // The readable text stops at the storage failure; only the debug form names InvalidSchema.
  audit.audit_writer.storage = AccountStoreError::of(AccountStoreError::Kind::InvalidSchema);
  EXPECT_EQ("OpenNap observability startup failed: " + error_text(audit),
            "OpenNap observability startup failed: audit writer startup failed: audit writer "
            "storage failed to initialize");
  EXPECT_EQ(error_debug(audit), "AuditWriter(Storage(InvalidSchema))");

  std::error_code missing;
  (void)std::filesystem::status("/nonexistent-kestrum-dir/operations", missing);
  // create_directory makes no parents, so it fails below a directory that does not exist and
  // leaves a real error code in missing.
  std::filesystem::create_directory("/nonexistent-kestrum-dir/operations", missing);
  ASSERT_TRUE(missing);
  OperationLogStartError directory;
  directory.kind = OperationLogStartError::Kind::Directory;
  directory.io = missing;
  EXPECT_EQ(error_text(directory),
            "managed operation log directory is unavailable: " + missing.message());

  struct Case {
    OperationLogStartError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {OperationLogStartError::Kind::WriterStopped,
       "managed operation log writer stopped before readiness"},
      {OperationLogStartError::Kind::WriterThread,
       "managed operation log writer thread could not start: "},
      {OperationLogStartError::Kind::File, "managed operation log file is unavailable: "},
  };
  for (const Case& c : cases) {
    OperationLogStartError error;
    error.kind = c.kind;
    // rfind from position 0 tests for a prefix. No io code is set in these cases, so what follows
    // the colon is left open.
    EXPECT_EQ(error_text(error).rfind(c.text, 0), 0U) << c.text;
  }
  for (const auto kind : {AuditWriterStartError::Kind::ThreadStart,
                          AuditWriterStartError::Kind::Stopped}) {
    AuditWriterStartError error;
    error.kind = kind;
    EXPECT_EQ(error_text(error), kind == AuditWriterStartError::Kind::ThreadStart
                                     ? "audit writer thread failed to start"
                                     : "audit writer stopped before readiness");
  }
}

} // namespace
} // namespace kestrum
