/*
 * Pins down how a ConfigKeyError is put into words: the full sentence, the debug form, the short
 * reason code and the reason's own text. The sentence is built from the key, the optional line and
 * the reason text, so a change to a reason's wording also shows in the sentence.
 */
#include "import/errors/config_key_error.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using KeyReasonKind = ConfigKeyReason::Kind;

TEST(ConfigKeyError, ShowsTheKeyTheLineAndTheReason) {
  const ConfigKeyError with_line{{"Server", "MaxClones"}, 12, {KeyReasonKind::OutOfRange, {}, 0}};
  EXPECT_EQ(error_text(with_line), "Vantrel config [Server] MaxClones (line 12) is out of range");
  const ConfigKeyError without_line{{"Server", "ReportHost"}, std::nullopt, {KeyReasonKind::Missing, {}, 0}};
  EXPECT_EQ(error_text(without_line), "Vantrel config [Server] ReportHost: the key is missing");
  EXPECT_EQ(error_debug(with_line), "ConfigKeyError { key: [Server] MaxClones, line: Some(12), reason: OutOfRange }");
}

TEST(ConfigKeyError, ReasonsFillInTheirExtraValue) {
  const ConfigKeyName related{"A", "B"};
  struct ReasonCase {
    ConfigKeyReason reason;
    std::string_view code;
    std::string text;
  };
  // A reason carries two extras, a related key and an item number, and its kind decides which one
  // the text uses. With related {"A", "B"} DiffersFrom ends in "[A] B", while InvalidFilenameRule
  // with 4 begins "piece 4". Kinds that need neither get an empty name and 0, and neither shows up
  // in the text.
  const ReasonCase cases[] = {
      {{KeyReasonKind::NotInteger, {}, 0}, "not-integer", "is not a decimal integer"},
      {{KeyReasonKind::ControlCharacter, {}, 0}, "control-character", "contains a control character"},
      {{KeyReasonKind::InvalidPassword, {}, 0}, "invalid-password", "is not an acceptable password"},
      {{KeyReasonKind::DiffersFrom, related, 0}, "differs-from", "differs from [A] B"},
      {{KeyReasonKind::ConflictsWith, related, 0}, "conflicts-with", "conflicts with [A] B"},
      {{KeyReasonKind::ItemCountDiffersFrom, related, 0}, "item-count-differs-from",
       "has a different number of items from [A] B"},
      {{KeyReasonKind::InvalidFilenameRule, {}, 4}, "invalid-filename-rule",
       "piece 4 (counting every '|'-separated piece, empty ones included) is not a usable filename rule"},
      {{KeyReasonKind::ItemNot0Or1, {}, 3}, "item-not-0-or-1", "item 3 is neither 0 nor 1"},
      {{KeyReasonKind::UnmatchableRedirectEntry, {}, 2}, "unmatchable-redirect-entry",
       "item 2 can never match a lowercase host:port"},
      {{KeyReasonKind::LongerThanIniReadBuffer, {}, 0}, "longer-than-ini-read-buffer",
       "is longer than 2047 bytes in CP932 (the INI read buffer)"},
      {{KeyReasonKind::RejectedByKestrum, {}, 0}, "rejected-by-kestrum", "was rejected by Kestrum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_code(c.reason.kind), c.code);
    EXPECT_EQ(reason_text(c.reason), c.text) << c.code;
  }
  // The kind's number is its issue code.
  EXPECT_EQ(static_cast<int>(KeyReasonKind::NotInteger), 1);
  // Adding or moving a kind so that one of these numbers shifts changes the issue code that goes
  // with it, and fails here.
  EXPECT_EQ(static_cast<int>(KeyReasonKind::OutOfRange), 3);
  EXPECT_EQ(static_cast<int>(KeyReasonKind::ControlCharacter), 18);
  EXPECT_EQ(static_cast<int>(KeyReasonKind::InvalidPassword), 24);
  EXPECT_EQ(static_cast<int>(KeyReasonKind::RejectedByKestrum), 40);
}

} // namespace
} // namespace kestrum
