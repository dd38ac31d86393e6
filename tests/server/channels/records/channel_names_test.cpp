/*
 * Runs tables of names through the functions that accept, rewrite or refuse channel names.
 * Normalizing may change the text, validating yields a lookup key, the joinable check hands the
 * name back as given, and the hash helper only adds a prefix. The tests share no state, and each
 * row stands alone. The 32-byte limit on registered names counts CP932 bytes, which is why some
 * inputs are much longer than that in UTF-8.
 */
#include "channels/records/channel_names.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

// `characters` times "日", a two-byte character in CP932 (93 FA), as UTF-8 text.
std::string cp932_two_byte_run(std::size_t characters) {
  // Each pass adds three UTF-8 bytes but two CP932 bytes, so a run of 15 is 45 bytes here and
  // counts as 30 against the limit.
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) {
    text += "日";
  }
  return text;
}

TEST(ChannelNames, NormalizeRegisteredChannelName) {
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> expected; // none: InvalidChannel
  };
  // Length is judged after the outer blanks go but before the inner ones do: 16 + space + 16 makes
  // 33 and is refused, though the letters alone would fit, while 16 + space + 15 makes 32 and
  // passes, ending as 31 bytes.
  const Case cases[] = {
      {"plain", "sales", "sales"},
      {"hash kept, case kept", "#Sales", "#Sales"},
      {"blanks around", "  #lobby \t", "#lobby"},
      {"quoted", "\"#lobby\"", "#lobby"},
      {"quotes only", "\"\"\"", std::nullopt},
      {"punctuation gains a hash", "!news", "#!news"},
      {"digit first", "1st", "1st"},
      {"inner space removed", "my chat", "mychat"},
      {"japanese first gains a hash", cp932_two_byte_run(2), "#" + cp932_two_byte_run(2)},
      {"hash alone", "#", "#"},
      {"inner hash", "a#b", std::nullopt},
      {"trailing hash", "ab#", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      // 32 bytes beginning with "!": "#" makes 33, and the last byte goes.
      {"32 bytes gaining a hash", "!" + std::string(31, 'a'), "#!" + std::string(30, 'a')},
      // "!a" and 15 two-byte characters: with "#" the 15th would end at byte 33, so it
      // is dropped whole and 31 bytes remain.
      {"cut at a two-byte boundary", "!a" + cp932_two_byte_run(15), "#!a" + cp932_two_byte_run(14)},
      {"33 bytes after trimming", " " + std::string(16, 'a') + " " + std::string(16, 'b'),
       std::nullopt},
      {"32 bytes with an inner space", std::string(16, 'a') + " " + std::string(15, 'b'),
       std::string(16, 'a') + std::string(15, 'b')},
      {"outside CP932", "room\xF0\x9F\x98\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto normalized = normalize_registered_channel_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(normalized.has_value()) << error_debug(normalized.error());
      EXPECT_EQ(*normalized, *c.expected);
    } else {
      ASSERT_FALSE(normalized.has_value()) << *normalized;
      EXPECT_EQ(normalized.error().kind, StoreKind::InvalidChannel);
    }
  }
}

TEST(ChannelNames, KeysAndJoinableNames) {
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> key; // validate_channel_name; none: refused
    bool joinable;                  // check_joinable_channel_name
  };
  // A name can have a key and still not be joinable. Lower-casing for the key touches ASCII only,
  // so "Ä" stays as it is. The NUL row passes a length of 3, since the string would otherwise end
  // at "a".
  const Case cases[] = {
      {"mixed case", "Lobby", "lobby", true},
      {"multibyte kept", "#Ä日", "#Ä日", false}, // "Ä" has no CP932 form
      {"outside CP932", "#room\xF0\x9F\x98\x80", "#room\xF0\x9F\x98\x80", false},
      {"japanese", "#日本", "#日本", true},
      {"32 bytes", std::string(32, 'X'), std::string(32, 'x'), true},
      {"33 bytes", std::string(33, 'x'), std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"line feed", "a\nb", std::nullopt, false},
      {"carriage return", "a\rb", std::nullopt, false},
      {"nul", std::string("a\0b", 3), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = validate_channel_name(c.name);
    EXPECT_EQ(key ? std::optional<std::string>(*key) : std::nullopt, c.key);
    const auto joinable = check_joinable_channel_name(c.name);
    EXPECT_EQ(joinable.has_value(), c.joinable);
    if (joinable) {
      // Success returns the caller's spelling: "Lobby" stays "Lobby" here, although its key is
      // "lobby".
      EXPECT_EQ(*joinable, c.name);
    } else {
      EXPECT_EQ(joinable.error().kind, StoreKind::InvalidChannel);
    }
  }
}

TEST(ChannelNames, PrependChannelHash) {
  struct Case {
    std::string name;
    bool enabled;
    std::string expected;
  };
  const Case cases[] = {
      {"", true, "#"},     {"a", true, "#a"}, {"#a", true, "#a"},
      {"!a", true, "#!a"}, {"", false, ""},   {"a", false, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepend_channel_hash(c.name, c.enabled), c.expected)
        << "'" << c.name << "' enabled=" << c.enabled;
  }
}

} // namespace
} // namespace kestrum
