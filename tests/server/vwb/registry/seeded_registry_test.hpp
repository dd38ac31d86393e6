#pragma once

// The base of the registry request tests: a registry seeded with two owners in a test
// folder, the registry call on it (registry_call.hpp; no sources until a test sets
// `call_.sources`), the registry tables, and the readers of an answer and of the rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/request_context.hpp"

namespace kestrum::testing {

class SeededRegistryTest : public ::testing::Test {
protected:
  explicit SeededRegistryTest(std::int64_t now) {
    set_registry_call(call_, seeded_.dir.path(), now);
  }

  // The reply texts of a handler's answer; {"failed"}, and a failed expectation, when the
  // handler failed.
  static std::vector<std::string> answer_texts(const VwbHandlerResult& answered) {
    EXPECT_TRUE(answered.has_value()) << (answered ? "" : error_text(answered.error()));
    return answered ? reply_texts(*answered) : std::vector<std::string>{"failed"};
  }
  std::int64_t number(std::string_view query) { return count_of(seeded_.registry.raw(), query); }

  // First, so that it outlives the session outboxes the tables hold.
  boost::asio::io_context io_;
  SeededRegistry seeded_;
  VwbRegistryContext call_;
  VwbRegistryTables state_;
};

} // namespace kestrum::testing
