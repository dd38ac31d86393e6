#include "channels/join_origin.hpp"

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

TEST(JoinOrigin, NamesAsTheSkipLinePrintsThem) {
  EXPECT_EQ(join_origin_name(JoinOrigin::Client), "Client");
  EXPECT_EQ(join_origin_name(JoinOrigin::Confinement), "Confinement");
  const DiagnosticLine line = DiagnosticLine("KESTRUM_FORCE_ENTER_SKIPPED")
                                  .field("origin", join_origin_name(JoinOrigin::ForceEnter));
  EXPECT_EQ(line.text(), "KESTRUM_FORCE_ENTER_SKIPPED origin=ForceEnter");
}

} // namespace
} // namespace kestrum
