#include "links/registry/link_connection_helpers.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkConnectionHelpers, ADialectIsChosenFromThePeersSoftwareUnlessKnown) {
  EXPECT_EQ(choose_link_dialect(false, LinkDialect::Kestrum, "VANTREL 2.1"), LinkDialect::Vantrel);
  EXPECT_EQ(choose_link_dialect(false, LinkDialect::Kestrum, "vantre"), LinkDialect::RozuzUdo23);
  EXPECT_EQ(choose_link_dialect(false, LinkDialect::Kestrum, ""), LinkDialect::RozuzUdo23);
  EXPECT_EQ(choose_link_dialect(true, LinkDialect::Kestrum, "vantrel"), LinkDialect::Kestrum);
}

TEST(LinkConnectionHelpers, RefusalReasonsHaveTheirTexts) {
  const auto text = [](std::uint8_t reason, std::string_view value = "") {
    return render_link_refusal_notice(reason, ProtocolLanguage::English, value);
  };
  EXPECT_EQ(text(0, "1.2"), "Invalid server version: remote is 1.2.");
  EXPECT_EQ(text(2), "You are not allowed to link: your server is not in the list.");
  EXPECT_EQ(text(3), "Linking is disabled on the remote server.");
  EXPECT_EQ(text(6, "Ops"), "Duplicate console user name (Ops).");
  EXPECT_EQ(text(5), std::nullopt);
  EXPECT_EQ(text(7), std::nullopt);
}

} // namespace
} // namespace kestrum
