/*
 * Checks the one shared descriptor of the catalogue schema: its version, its eight SQL texts and
 * the digest computed over them. Exact lengths and a fixed digest make every edit of a text
 * visible, and altered copies show that content, number and boundaries of the texts all enter the
 * digest. The texts are also run against an in-memory database, so they must be valid SQL and not
 * merely unchanged. A deliberate schema change therefore has to update the expected lengths and
 * digest here.
 */
#include "shares/catalogue/share_schema_descriptor.hpp"

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "encoding/hex_digits.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

TEST(ShareSchemaDescriptor, CarriesTheCatalogueTextsAndTheirFingerprint) {
  const auto& schema = share_index_schema();
  EXPECT_EQ(schema.schema_version, 14U);

  const std::array<std::size_t, 8> lengths{2136, 98, 99, 159, 44, 39, 329, 313};
  const auto texts = schema.fingerprinted_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The lengths come before the digest because a failed length names the text that changed,
    // which the digest cannot.
    EXPECT_EQ(texts[i].size(), lengths[i]) << "text " << i;
  }
  // Pins every byte of the eight texts: the catalogue stores this value and refuses a
  // database that carries another one.
  EXPECT_EQ(encoding::lower_hex(schema.fingerprint),
            "b2e3a6c9d1484403b163fe8774559ef1e2959dbf5f5f74811a6096650e81c0a5");
  EXPECT_EQ(schema.fingerprint, share_schema_fingerprint(texts));
}

TEST(ShareSchemaDescriptor, EveryCallerSharesTheOneValue) {
  std::vector<const ShareSchemaDescriptor*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    // Each thread writes only its own slot and the vector is not resized after this, so the
    // references stay valid. The addresses are read after the joins.
    threads.emplace_back([&slot] { slot = &share_index_schema(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto* descriptor : seen) {
    EXPECT_EQ(descriptor, &share_index_schema());
  }
}

TEST(ShareSchemaDescriptor, AnyChangeToATextOrItsBoundariesChangesTheFingerprint) {
  const auto original = share_index_schema().fingerprinted_texts();
  const auto expected = share_index_schema().fingerprint;
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::array<std::string, 8> owned;
    for (std::size_t j = 0; j < original.size(); ++j) {
      owned[j] = std::string(original[j]);
    }
    // A single trailing blank leaves the SQL meaning the same, yet the digest must differ because
    // it covers bytes and not meaning.
    owned[i] += ' ';
    std::array<std::string_view, 8> changed;
    for (std::size_t j = 0; j < owned.size(); ++j) {
      // These views point into the owned strings, which must therefore stay alive and unmodified
      // until the digest is computed.
      changed[j] = owned[j];
    }
    EXPECT_NE(share_schema_fingerprint(changed), expected) << "a blank appended to text " << i;
  }

  // Only the eight texts take part: two empty texts more would add two zero length
  // prefixes and change the digest.
  std::vector<std::string_view> with_empty(original.begin(), original.end());
  with_empty.insert(with_empty.begin() + 6, {std::string_view{}, std::string_view{}});
  EXPECT_NE(share_schema_fingerprint(with_empty), expected);

  // The length prefixes keep the boundaries: "ab"+"c" is not "a"+"bc".
  const std::array<std::string_view, 2> left{"ab", "c"};
  const std::array<std::string_view, 2> right{"a", "bc"};
  EXPECT_NE(share_schema_fingerprint(left), share_schema_fingerprint(right));
}

TEST(ShareSchemaDescriptor, TheStatementsPrepareAgainstTheSchema) {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection.has_value()) << error_text(connection.error());
  const auto& schema = share_index_schema();
  const auto created = connection->exec(schema.schema_script);
  ASSERT_TRUE(created.has_value()) << error_text(created.error());
  const auto texts = schema.fingerprinted_texts();
  // Counting starts at 1, so the seven texts after the first are prepared against the tables just
  // created. Preparing compiles without running, which is enough to catch a table or column that
  // the schema lacks.
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const auto prepared = connection->prepare(texts[i]);
    EXPECT_TRUE(prepared.has_value()) << texts[i] << ": " << error_text(prepared.error());
  }
}

} // namespace
} // namespace kestrum
