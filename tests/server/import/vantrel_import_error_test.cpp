/*
 * Checks how import_error_from_store turns an account store error into an import error, along with
 * the two texts of the result. A refusal over existing users keeps its row count, while the other
 * store errors in the table are wrapped whole, so their cause appears in the debug text but not in
 * the short one.
 */
#include "import/vantrel_import_error.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

TEST(VantrelImportError, StoreErrorsMapToTheTargetVariantsWithTheirTexts) {
  struct Case {
    AccountStoreError store;
    VantrelImportError expected;
    std::string text;
    std::string debug;
  };
  // Each of these serves twice, as the input and as the payload expected back unchanged inside
  // TargetDatabase.
  const auto schema = AccountStoreError::of(AccountErrorKind::InvalidSchema);
  const auto no_rows = AccountStoreError(SqliteError::of_kind(SqliteError::Kind::NoRows));
  const Case cases[] = {
      {AccountStoreError::import_target_not_empty(3),
       {VantrelImportError::TargetHasUsers{3}},
       "the import target already has 3 user rows",
       "TargetHasUsers { users: 3 }"},
      {schema,
       {VantrelImportError::TargetDatabase{schema}},
       "import target database failed",
       "TargetDatabase(InvalidSchema)"},
      {no_rows,
       {VantrelImportError::TargetDatabase{no_rows}},
       "import target database failed",
       "TargetDatabase(Storage(NoRows))"},
  };
  for (const auto& c : cases) {
    const auto error = import_error_from_store(c.store);
    EXPECT_EQ(error, c.expected) << c.text;
    EXPECT_EQ(error_text(error), c.text);
    EXPECT_EQ(error_debug(error), c.debug);
  }
}

} // namespace
} // namespace kestrum
