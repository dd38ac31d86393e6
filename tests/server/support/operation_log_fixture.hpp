#pragma once

// A real operation log in a scratch directory, for tests that check what a service
// records: the log's file, a store beside it, and a live-feed subscriber from the start.
// events() parses every event published since the last call.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "observability/operation_log.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

class OperationLogFixture {
public:
  explicit OperationLogFixture(std::size_t capacity = 64, bool migrated = false) {
    std::filesystem::create_directories(dir.file("store"));
    Database database = Database::without_migration(dir.file("main.sqlite"));
    if (migrated) {
      auto opened = Database::open(dir.file("main.sqlite"));
      if (opened) {
        database = std::move(*opened);
      }
    }
    auto started = OperationLog::start(
        {database, dir.file("logs"), capacity, std::optional(dir.file("store"))});
    if (!started) {
      throw std::runtime_error("operation log did not start: " + error_text(started.error()));
    }
    log.emplace(std::move(*started));
    feed.emplace(log->subscribe(io.get_executor()));
  }

  // The events published since the last call, parsed.
  std::vector<JsonValue> events() {
    std::vector<JsonValue> out;
    for (;;) {
      BroadcastReceived<PublishedEvent> received = feed->try_recv();
      if (received.kind != BroadcastReceived<PublishedEvent>::Kind::Value) {
        return out;
      }
      auto parsed = JsonValue::from_json_text(*received.value->text);
      EXPECT_TRUE(parsed.has_value()) << *received.value->text;
      if (parsed) {
        out.push_back(std::move(*parsed));
      }
    }
  }

  // The one event published since the last call (an empty object when there is not
  // exactly one).
  JsonValue only_event() {
    std::vector<JsonValue> all = events();
    EXPECT_EQ(all.size(), 1U);
    return all.size() == 1 ? std::move(all.front()) : JsonValue(JsonValue::Object{});
  }

  ScratchDir dir;
  boost::asio::io_context io;
  std::optional<OperationLog> log;
  std::optional<BroadcastSubscriber<PublishedEvent>> feed;
};

// The member `name` of an event object (null when absent).
inline JsonValue member(const JsonValue& object, std::string_view name) {
  const JsonValue::Object* members = object.if_object();
  if (members == nullptr) {
    return {};
  }
  auto found = members->find(name);
  return found == members->end() ? JsonValue() : found->second;
}

} // namespace kestrum::testing
