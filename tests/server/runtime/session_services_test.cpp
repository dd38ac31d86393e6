// Assembling the session services: which server names, limits and fixed texts are
// refused, with texts exactly at the payload limit in both encodings and one byte over.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "runtime/session_services.hpp"
#include "server/support/repeated_text.hpp"

namespace kestrum {
namespace {

using ServicesError = SessionServicesError;

// Slots 0 to 4 are the texts 112, 114, 266, 72, 71; 5 to 9 the channel refusals 0 to 4.
constexpr std::size_t kSlotCount = 10;
// Entry i names slot i of FakeTexts, in the failure trace as well as in the default text, so the
// order here and the slot numbers used by the overrides have to change together.
constexpr const char* kSlotNames[kSlotCount] = {"112", "114", "266", "72", "71",
                                               "refusal 0", "refusal 1", "refusal 2",
                                               "refusal 3", "refusal 4"};

// A provider that starts with a short text in every slot, so a test alters a single one and a
// refusal can be put down to it. An empty optional stands for a text the provider does not have.
struct FakeTexts final : SessionTexts {
  std::array<std::optional<std::string>, kSlotCount> slots;
  std::optional<std::pair<std::string, std::string>> offline{std::pair{"user ", " is not online"}};

  FakeTexts() {
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      slots[i] = std::string("text ") + kSlotNames[i];
    }
  }
  std::optional<std::string> registered_only_text() const override { return slots[0]; }
  std::optional<std::string> invalid_credentials_text() const override { return slots[1]; }
  std::optional<std::string> invalid_arguments_text() const override { return slots[2]; }
  std::optional<std::string> invalid_speed_text() const override { return slots[3]; }
  std::optional<std::string> password_changed_text() const override { return slots[4]; }
  std::optional<std::string> channel_refusal_text(std::uint8_t reason) const override {
    // Reasons 0 to 4 map to slots 5 to 9, so reason 4 reads slot 9. The bound keeps a larger
    // reason from indexing past the array and answers it as a missing text.
    return reason < 5 ? slots[5 + reason] : std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> user_offline_texts() const override {
    return offline;
  }
};

// Each call gets a fresh, empty registry, so the table rows share no state.
std::expected<SessionServices, ServicesError> assemble(std::string_view name,
                                                       std::uint64_t max_payload,
                                                       std::uint64_t link_limit,
                                                       std::shared_ptr<const SessionTexts> texts) {
  return SessionServices::assemble(std::make_shared<SessionRegistry>(), name, max_payload,
                                   link_limit, std::move(texts));
}

// Every fixed text is checked at the limit in both encodings: "あ" is 2 bytes in CP932
// and 3 in UTF-8, and a character CP932 cannot hold is written as one "?".
TEST(SessionServicesTest, FixedTextsMustFitOneFrameInBothEncodings) {
  constexpr std::uint64_t kLimit = 200;
  struct TextCase {
    const char* name;
    std::string text;
    bool fits;
  };
  // A text must fit in both encodings, and one byte decides. "あ" with 197 letters is 3 + 197 = 200
  // bytes in UTF-8 and 2 + 197 = 199 in CP932, and passes. With 198 letters CP932 is just at 200
  // but UTF-8 reaches 201, which is enough for a refusal. The last row is 50 * 4 = 200 bytes in
  // UTF-8 and 50 question marks in CP932.
  const TextCase cases[] = {
      {"ASCII exactly at the limit in both", testing::repeated_text("a", 200), true},
      {"ASCII one byte over in both", testing::repeated_text("a", 201), false},
      {"UTF-8 exactly at the limit, CP932 below", "\xE3\x81\x82" + testing::repeated_text("a", 197), true},
      {"CP932 exactly at the limit, UTF-8 one byte over", "\xE3\x81\x82" + testing::repeated_text("a", 198),
       false},
      {"CP932 half the limit, UTF-8 well over", testing::repeated_text("\xE3\x81\x82", 100), false},
      {"not in CP932: '?' there, UTF-8 exactly at the limit",
       testing::repeated_text("\xF0\x9F\x98\x80", 50), true},
  };
  // Running every case on every slot catches a text that assembly forgets to measure: its
  // over-long rows would then be accepted.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    for (const TextCase& c : cases) {
      SCOPED_TRACE(std::string(kSlotNames[slot]) + ": " + c.name);
      // A new provider per round puts the slot changed in the previous round back to its short
      // text.
      auto texts = std::make_shared<FakeTexts>();
      texts->slots[slot] = c.text;
      const auto result = assemble("kestrum.example", kLimit, 8192, texts);
      if (c.fits) {
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(result.has_value()) << error_debug(result.error());
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ServicesError::UnframeableText);
      }
    }
  }
}

TEST(SessionServicesTest, RefusesBadNamesLimitsAndMissingTexts) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the NUL row needs its full 16 bytes; a C
    // string would end after "kestrum".
    std::string server_name;
    std::uint64_t max_payload;
    std::uint64_t link_limit;
    int missing_slot; // -1 none, kSlotCount the user-offline pair
    std::optional<ServicesError> expected;
  };
  // One past the last slot number, so it cannot collide with a real slot.
  const int offline = static_cast<int>(kSlotCount);
  // A link limit outside 1 to 65535 is reported as UnframeableText, a payload limit that does not
  // work as InvalidServerName. Link limit 1 is accepted although the texts are longer than one
  // byte, so they are not measured against it. The row with both an empty name and limit 0 fixes
  // the order of the checks: the link limit's error wins.
  const Case cases[] = {
      {"a plain name", "kestrum.example", 8192, 8192, -1, std::nullopt},
      {"empty name", "", 8192, 8192, -1, ServicesError::InvalidServerName},
      {"name with CR", "kestrum\r.example", 8192, 8192, -1, ServicesError::InvalidServerName},
      {"name with LF", "kestrum\n.example", 8192, 8192, -1, ServicesError::InvalidServerName},
      {"name with NUL", std::string("kestrum\0.example", 16), 8192, 8192, -1,
       ServicesError::InvalidServerName},
      {"payload too small for the welcome frames", "kestrum.example", 30, 8192, -1,
       ServicesError::InvalidServerName},
      {"payload above the wire limit", "kestrum.example", 65536, 8192, -1,
       ServicesError::InvalidServerName},
      {"16-bit limit 0", "kestrum.example", 8192, 0, -1, ServicesError::UnframeableText},
      {"16-bit limit 1", "kestrum.example", 8192, 1, -1, std::nullopt},
      {"16-bit limit 65535", "kestrum.example", 8192, 65535, -1, std::nullopt},
      {"16-bit limit 65536", "kestrum.example", 8192, 65536, -1, ServicesError::UnframeableText},
      {"the limit is checked before the name", "", 8192, 0, -1, ServicesError::UnframeableText},
      {"112 missing", "kestrum.example", 8192, 8192, 0, ServicesError::UnframeableText},
      {"71 missing", "kestrum.example", 8192, 8192, 4, ServicesError::UnframeableText},
      {"refusal 4 missing", "kestrum.example", 8192, 8192, 9, ServicesError::UnframeableText},
      {"user-offline pair missing", "kestrum.example", 8192, 8192, offline,
       ServicesError::UnframeableText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto texts = std::make_shared<FakeTexts>();
    // This has to be tested before the slot branch, since the value 10 is also >= 0 and would
    // index past the ten slots.
    if (c.missing_slot == offline) {
      texts->offline.reset();
    } else if (c.missing_slot >= 0) {
      texts->slots[static_cast<std::size_t>(c.missing_slot)].reset();
    }
    const auto result = assemble(c.server_name, c.max_payload, c.link_limit, texts);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << error_debug(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    }
  }
}

TEST(SessionServicesTest, AssembledBundleCarriesTheProviderAndStartValues) {
  // The built-in Japanese texts take the place of the fake here, so the test also fails if one of
  // them is missing or does not fit 8192 bytes.
  const auto texts = protocol_session_texts(ProtocolLanguage::Japanese);
  auto registry = std::make_shared<SessionRegistry>();
  auto result = SessionServices::assemble(registry, "kestrum.example", 8192, 8192, texts);
  ASSERT_TRUE(result.has_value()) << error_debug(result.error());
  const SessionServices& services = *result;
  // Texts and registry are compared as pointers: the bundle has to hold the very objects it was
  // given, not equal copies.
  EXPECT_EQ(services.texts, texts);
  EXPECT_EQ(services.registry, registry);
  EXPECT_EQ(*services.server_name, "kestrum.example");
  EXPECT_EQ(services.console_username.read(), "Admin");
  EXPECT_EQ(services.announcement.sender, "Announcement");
  EXPECT_EQ(services.max_payload, 8192U);
  EXPECT_EQ(services.guild, nullptr);
}

} // namespace
} // namespace kestrum
