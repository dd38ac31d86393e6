// The resident server's captured output: what a line becomes, how many are kept, and
// where reading ends.

#include "startup/resident_output.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrum {
namespace {

// What the reader keeps of `written`, sent through a pipe whose write end is then closed.
std::vector<std::string> kept_of(const std::string& written) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(ends[1]);
  auto buffer = std::make_shared<ResidentOutputBuffer>();
  read_resident_output(buffer, ends[0]);
  return buffer->lines();
}

TEST(ResidentOutput, EachLineIsKeptAsTextWithoutItsEnd) {
  const std::string long_line(10000, 'x'); // longer than one read
  struct Case {
    const char* name;
    std::string written;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"CR LF and trailing blanks",
       "first\r\nsecond \t\nthird\xc2\xa0\xe3\x80\x80\n",
       {"first", "second", "third"}},
      {"a line of spaces is an empty line", "   \n\nend\n", {"", "", "end"}},
      {"the last line without a line feed", "one\ntwo", {"one", "two"}},
      {"invalid UTF-8",
       "a\xff"
       "b\n",
       {"a\uFFFD"
        "b"}},
      {"a line longer than the read buffer", long_line + "\nafter\n", {long_line, "after"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_of(c.written), c.kept) << c.name;
  }
}

TEST(ResidentOutput, TheNewestTwentyLinesAreKeptOldestFirst) {
  std::string written;
  std::vector<std::string> newest;
  for (int n = 1; n <= 25; ++n) {
    written += fmt::format("line {}\n", n);
    if (n >= 6) {
      newest.push_back(fmt::format("line {}", n));
    }
  }
  EXPECT_EQ(kept_of(written), newest);
}

TEST(ResidentOutput, AReadErrorEndsReadingAndKeepsWhatCameBefore) {
  auto buffer = std::make_shared<ResidentOutputBuffer>();
  buffer->append("before");
  // A descriptor open for writing only: the first read fails.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  read_resident_output(buffer, ends[1]);
  EXPECT_EQ(buffer->lines(), std::vector<std::string>{"before"});
}

} // namespace
} // namespace kestrum
