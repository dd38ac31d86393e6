/*
 * Checks the exact text of a degraded-delivery line built from a link source, and the printed
 * names of three egress outcomes.
 */
#include "delivery/egress/link_source.hpp"

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/user_egress.hpp"

namespace kestrum {
namespace {

TEST(LinkSource, DebugFormsOfTheDeliveryLines) {
  const LinkSource source{LegacyServerHandle{7}, LinkGeneration{12}};
  // Fields print as key=value in the order of the calls, so moving a call changes the expected
  // text. debug_text wraps the number in its type name: handle 7 reads LegacyServerHandle(7).
  const DiagnosticLine line = DiagnosticLine("KESTRUM_P2P_DELIVERY_DEGRADED")
                                  .field("error_id", "linked-response-encoding-failed")
                                  .field("type", 205)
                                  .field("source_handle", debug_text(source.handle))
                                  .field("source_generation", debug_text(source.generation));
  EXPECT_EQ(line.text(), "KESTRUM_P2P_DELIVERY_DEGRADED error_id=linked-response-encoding-failed "
                         "type=205 source_handle=LegacyServerHandle(7) "
                         "source_generation=LinkGeneration(12)");
  // Same handle, generations 12 and 13: equality has to weigh the generation too.
  EXPECT_NE(source, (LinkSource{LegacyServerHandle{7}, LinkGeneration{13}}));

  EXPECT_EQ(egress_outcome_name(EgressOutcome::PayloadTooLarge), "PayloadTooLarge");
  EXPECT_EQ(egress_outcome_name(EgressOutcome::Local), "Local");
  EXPECT_EQ(egress_outcome_name(EgressOutcome::Offline), "Offline");
}

} // namespace
} // namespace kestrum
