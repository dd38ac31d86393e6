#include "registry/outbox_frames.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

std::vector<SharedBytes> frames_named(std::initializer_list<const char*> names) {
  std::vector<SharedBytes> frames;
  for (const char* name : names) {
    frames.push_back(SharedBytes::copy_of(name));
  }
  return frames;
}

std::vector<std::string> texts_of(const OutboxFrames& frames) {
  std::vector<std::string> texts;
  for (const SharedBytes& frame : frames) {
    texts.emplace_back(frame.view());
  }
  return texts;
}

// The list holds no frame, one in place or several in a vector; every way of filling,
// copying and moving it must keep the frames and their order, whichever form it passes
// through (the sanitizer build catches a frame destroyed twice or never).
TEST(OutboxFrames, KeepsFramesInOrderThroughEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    OutboxFrames (*make)();
  };
  const Case cases[] = {
      {"empty", {}, [] { return OutboxFrames(); }},
      {"one pushed", {"a"}, [] {
         OutboxFrames frames;
         frames.push_back(SharedBytes::copy_of("a"));
         return frames;
       }},
      {"three pushed", {"a", "b", "c"}, [] {
         OutboxFrames frames;
         for (const char* name : {"a", "b", "c"}) {
           frames.push_back(SharedBytes::copy_of(name));
         }
         return frames;
       }},
      {"reserved then one", {"a"}, [] {
         OutboxFrames frames;
         frames.reserve(4);
         frames.push_back(SharedBytes::copy_of("a"));
         return frames;
       }},
      {"from an empty vector", {}, [] { return OutboxFrames(std::vector<SharedBytes>{}); }},
      {"from a vector of one", {"a"}, [] { return OutboxFrames(frames_named({"a"})); }},
      {"from a vector of two", {"a", "b"}, [] { return OutboxFrames(frames_named({"a", "b"})); }},
      {"from a list", {"a", "b"},
       [] { return OutboxFrames{SharedBytes::copy_of("a"), SharedBytes::copy_of("b")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxFrames made = c.make();
    EXPECT_EQ(texts_of(made), c.expected);
    EXPECT_EQ(made.size(), c.expected.size());
    EXPECT_EQ(made.empty(), c.expected.empty());

    const OutboxFrames copy = made;
    EXPECT_EQ(texts_of(copy), c.expected);
    EXPECT_EQ(texts_of(made), c.expected);

    OutboxFrames moved = std::move(made);
    EXPECT_EQ(texts_of(moved), c.expected);
    EXPECT_TRUE(made.empty()); // NOLINT: a moved-from list is empty, by contract

    // Assignment over each form in turn: the old frames go, the new ones stay.
    for (OutboxFrames target : {OutboxFrames(), OutboxFrames(frames_named({"x"})),
                                OutboxFrames(frames_named({"x", "y", "z"}))}) {
      target = copy;
      EXPECT_EQ(texts_of(target), c.expected);
      OutboxFrames source = copy;
      target = std::move(source);
      EXPECT_EQ(texts_of(target), c.expected);
      EXPECT_TRUE(source.empty()); // NOLINT: as above
    }

    // A frame added after any of this goes last.
    moved.push_back(SharedBytes::copy_of("last"));
    std::vector<std::string> longer = c.expected;
    longer.emplace_back("last");
    EXPECT_EQ(texts_of(moved), longer);
    EXPECT_EQ(std::string(moved.back().view()), "last");
    moved.clear();
    EXPECT_TRUE(moved.empty());
  }
}

// The frames share their bytes with every copy: a list copy costs no byte copy.
TEST(OutboxFrames, CopiesShareTheBytes) {
  OutboxFrames frames(frames_named({"shared"}));
  const OutboxFrames copy = frames;
  EXPECT_EQ(copy.front().data(), frames.front().data());
}

} // namespace
} // namespace kestrum
