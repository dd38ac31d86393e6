#pragma once

// The task that reinstalls the protocol language when the configuration or the file
// changes. On each change signal of the settings watch it reads the configured name,
// takes the file's status (protocol_language_file_status) and, when that differs from
// the status of the last installation, installs the language on the blocking pool and
// waits for it before listening again, so installations never overlap. A file edited in
// place is picked up at the next settings change signal, not by itself. The task ends
// when the watch is gone.
//
// Runs on the caller's executor; the file work happens on the blocking pool.

#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/watch_value.hpp"
#include "texts/protocol_language_files.hpp"

namespace kestrum {

// `name_of(value)` gives the configured language name of a settings value.
template <class T, class NameOf>
boost::asio::awaitable<void> watch_protocol_language(BlockingPool& pool,
                                                     std::filesystem::path data_root,
                                                     WatchSubscription<T> settings, NameOf name_of,
                                                     ProtocolLanguageFileStatus installed) {
  for (;;) {
    // Awaited into a local: g++ 12 miscompiles a co_await used as the loop condition.
    const bool changed = co_await settings.changed();
    if (!changed) {
      break;
    }
    const std::string name = name_of(settings.current());
    ProtocolLanguageFileStatus status = protocol_language_file_status(data_root, name);
    if (status == installed) {
      continue;
    }
    installed = std::move(status);
    auto job = [root = data_root, name] { install_protocol_language(root, name); };
    co_await pool.run(std::move(job));
  }
}

} // namespace kestrum
