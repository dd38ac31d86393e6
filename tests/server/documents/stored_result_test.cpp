#include "documents/stored_result.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum::testing {
namespace {

struct LenientForm {
  static constexpr std::string_view kJsonName = "LenientResult";
  static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Skip;
};
struct StrictForm {
  static constexpr std::string_view kJsonName = "StrictResult";
  static constexpr JsonUnknownKeys kUnknownKeys = JsonUnknownKeys::Reject;
};
using Lenient = StoredResultOf<LenientForm>;
using Strict = StoredResultOf<StrictForm>;

TEST(StoredResultOf, WritesCodeThenAt) {
  EXPECT_EQ(json_to_text(Lenient{"good", 1700}), R"({"code":"good","at":1700})");
  EXPECT_EQ(read_from_text<Strict>(R"({"at":-3,"code":"nohost"})"),
            R"(ok {"code":"nohost","at":-3})");
  EXPECT_EQ(read_from_text<Lenient>(R"(["abuse",9])"), R"(ok {"code":"abuse","at":9})");
}

TEST(StoredResultOf, TheFormDecidesUnknownKeys) {
  EXPECT_EQ(read_from_text<Lenient>(R"({"code":"good","at":1,"note":[1]})"),
            R"(ok {"code":"good","at":1})");
  const std::string strict = read_from_text<Strict>(R"({"code":"good","at":1,"note":[1]})");
  EXPECT_NE(strict.find("unknown field `note`"), std::string::npos) << strict;
}

TEST(StoredResultOf, BothKeysAreRequiredAndErrorsNameTheForm) {
  const std::string missing = read_from_text<Lenient>(R"({"code":"good"})");
  EXPECT_NE(missing.find("missing field `at`"), std::string::npos) << missing;
  const std::string shape = read_from_text<Strict>("7");
  EXPECT_NE(shape.find("struct StrictResult"), std::string::npos) << shape;
  const std::string lenient_shape = read_from_text<Lenient>("true");
  EXPECT_NE(lenient_shape.find("struct LenientResult"), std::string::npos) << lenient_shape;
}

} // namespace
} // namespace kestrum::testing
