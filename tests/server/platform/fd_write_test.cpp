/*
 * Writes to raw descriptors through both variants: try_write_all_to_fd reports the errno of a
 * failed write, while write_all_to_fd returns nothing. A pipe shows that the bytes arrive whole,
 * and descriptors that cannot be written show the failures.
 */
#include "platform/fd_write.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(FdWrite, APipeReceivesEveryByte) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe(ends.data()), 0);
  // Nobody reads until the write has returned, so the text must fit into the pipe: 40000 bytes
  // stay below the 65536 a Linux pipe holds by default.
  const std::string bytes(40000, 'k');
  EXPECT_TRUE(try_write_all_to_fd(ends[1], bytes).has_value());
  ::close(ends[1]);
  std::string received;
  std::array<char, 4096> chunk{};
  // read() returns 0 and ends the loop only because the write end was closed first.
  for (ssize_t got = 0; (got = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
    received.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  EXPECT_EQ(received, bytes);
}

TEST(FdWrite, AFailedWriteIsItsErrnoOrDroppedQuietly) {
  struct Case {
    const char* name;
    const char* path;
    int flags;
    std::errc error;
  };
  const std::vector<Case> cases{
      {"a full device", "/dev/full", O_WRONLY, std::errc::no_space_on_device},
      {"a descriptor opened for reading", "/dev/null", O_RDONLY, std::errc::bad_file_descriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(c.path, c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto written = try_write_all_to_fd(fd, "line\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    write_all_to_fd(fd, "line\n"); // returns instead of retrying
    ::close(fd);
  }
  EXPECT_EQ(try_write_all_to_fd(-1, "x").error(), std::errc::bad_file_descriptor);
  EXPECT_TRUE(try_write_all_to_fd(-1, "").has_value()) << "nothing to write asks nothing";
}

} // namespace
} // namespace kestrum
