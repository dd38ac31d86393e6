#include "texts/protocol_language_watch.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

TEST(ProtocolLanguageWatch, ReinstallsOnlyWhenNameOrFileChanged) {
  testing::ScratchDir root;
  std::filesystem::create_directories(root.path() / "languages");
  const auto path = root.path() / "languages" / "en.lng";
  {
    std::ofstream out(path);
    out << "[Main]\nRECONNECT=first\n";
  }
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  const ScopedDiagnosticSink sink([&](std::string_view line) {
    const std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });

  boost::asio::io_context io;
  BlockingPool pool(2);
  auto watch = std::make_unique<WatchValue<std::string>>(std::string("en"));
  install_protocol_language(root.path(), "en");
  const ProtocolLanguageFileStatus installed = protocol_language_file_status(root.path(), "en");
  boost::asio::co_spawn(io,
                        watch_protocol_language(
                            pool, root.path(), watch->subscribe(io.get_executor()),
                            [](const std::string& name) { return name; }, installed),
                        boost::asio::detached);

  // Runs the loop until `done` holds (at most five seconds), then a little longer so a
  // wrong extra installation would still show.
  const auto settle = [&](const auto& done) {
    for (int i = 0; i < 2500 && !done(); ++i) {
      io.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 100; ++i) {
      io.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  const auto line_count = [&] {
    const std::lock_guard lock(lines_mutex);
    return lines.size();
  };
  const auto reconnect = [] {
    return std::string(
        lookup_protocol_text(ProtocolTextKey::RECONNECT, ProtocolLanguage::English).text());
  };
  EXPECT_EQ(reconnect(), "first");
  lines.clear();

  // Same name, same file: nothing happens.
  watch->set(" en ");
  settle([] { return true; });
  EXPECT_TRUE(lines.empty());

  // The file changed: the next signal installs it.
  {
    std::ofstream out(path, std::ios::trunc);
    out << "[Main]\nRECONNECT=second\n";
  }
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) +
                                             std::chrono::seconds(2));
  watch->set("en");
  settle([&] { return line_count() == 1; });
  EXPECT_EQ(reconnect(), "second");
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_PROTOCOL_LANGUAGE installed=1\n"});

  // Another name: its (missing) file replaces the table with the built-in texts.
  watch->set("fr");
  settle([&] { return line_count() == 2; });
  EXPECT_NE(reconnect(), "second");
  EXPECT_EQ(lines.back(), "KESTRUM_PROTOCOL_LANGUAGE result=not_found\n");

  // The watch going away ends the task.
  watch.reset();
  settle([] { return true; });
  EXPECT_TRUE(io.stopped() || io.poll() == 0);
  install_protocol_text_overrides(nullptr);
}

} // namespace
} // namespace kestrum
