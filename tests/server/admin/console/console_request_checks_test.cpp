// The names and texts the web console takes before it acts as the console user.

#include "admin/console/console_request_checks.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct ConsoleNameCase {
  std::string name;
  bool channel;
  bool target;
};

TEST(ConsoleRequestChecks, ChannelAndTargetNames) {
  const ConsoleNameCase cases[] = {
      {"#chat", true, true},
      {"a", true, true},
      {"", false, false},
      {"#two words", false, false},
      {"   ", false, false},
      {"#wide\u3000space", true, false}, // other white space passes a channel name only
      {"#tab\there", false, false},
      {"#nbsp\u00a0", true, false},
      {"quo\"te", true, false},
      {"ctl\x7f", false, false},
      {"c1\u0085", false, false},
      {"line\nfeed", false, false},
      {std::string(256, 'c'), true, true},
      {std::string(257, 'c'), false, false},
      {std::string(33, 'c'), true, true}, // the registry refuses it later
      {"bad\xff", false, false},
  };
  for (const ConsoleNameCase& c : cases) {
    EXPECT_EQ(is_valid_console_channel_name(c.name), c.channel) << c.name;
    EXPECT_EQ(is_valid_console_target(c.name), c.target) << c.name;
  }
}

struct ConsoleTextCase {
  std::string text;
  bool speech;
  bool message;
};

TEST(ConsoleRequestChecks, SpeechAndMessageTexts) {
  const ConsoleTextCase cases[] = {
      {"hello there", true, true},
      {std::string(4096, 'x'), true, true},
      {std::string(4097, 'x'), false, false},
      {"", false, false},
      {"   \t", false, false},
      {"\u3000", false, false},
      {"two\nlines", true, false},
      {"carriage\rreturn", true, false},
  };
  for (const ConsoleTextCase& c : cases) {
    EXPECT_EQ(is_valid_console_speech(c.text), c.speech) << c.text.size();
    EXPECT_EQ(is_valid_console_message(c.text), c.message) << c.text.size();
  }
}

} // namespace
} // namespace kestrum
