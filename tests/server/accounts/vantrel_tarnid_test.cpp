#include "accounts/vantrel_tarnid.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

class FixedVerifier : public TarnidVerifier {
public:
  explicit FixedVerifier(std::expected<bool, AccountStoreError> answer)
      : answer_(std::move(answer)) {}
  std::expected<bool, AccountStoreError> check(std::string_view, std::string_view) const override {
    return answer_;
  }

private:
  std::expected<bool, AccountStoreError> answer_;
};

TEST(VerifyTarnidLogin, StorageFailureCountsAsNoMatch) {
  struct Case {
    const char* name;
    std::expected<bool, AccountStoreError> answer;
    bool accepted;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"token", true, true, {}},
      {"no token", false, false, {}},
      {"key cannot be opened",
       std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidCiphertext)),
       false,
       {"KESTRUM_VANTREL_TARNID_DEGRADED error_id=storage\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(verify_tarnid_login(FixedVerifier(c.answer), "Alice", "password"), c.accepted);
    EXPECT_EQ(lines, c.lines);
  }
}

} // namespace
} // namespace kestrum
