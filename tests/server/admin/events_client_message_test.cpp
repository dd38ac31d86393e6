#include "admin/events_client_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"

namespace kestrum {
namespace {

struct EventsMessageCase {
  std::string text;
  std::optional<EventsClientMessage> message; // none: refused
  std::string error = {};
};

TEST(EventsClientMessage, ReadsTopicListsAndRefusesEverythingElse) {
  const std::vector<EventsMessageCase> cases{
      {"{}", EventsClientMessage{}},
      {" [] \n", EventsClientMessage{}},
      {R"({"subscribe":["metrics","log"],"unsubscribe":["metrics"]})",
       EventsClientMessage{{EventsTopic::Metrics, EventsTopic::Log}, {EventsTopic::Metrics}}},
      {R"({"unsubscribe":[{"channel":null},"channel"]})",
       EventsClientMessage{{}, {EventsTopic::Channel, EventsTopic::Channel}}},
      {R"([["log"],["metrics"]])", EventsClientMessage{{EventsTopic::Log}, {EventsTopic::Metrics}}},
      {R"({"op":"subscribe"})", std::nullopt,
       "unknown field `op`, expected `subscribe` or `unsubscribe` at line 1 column 5"},
      {R"({"subscribe":["metric"]})", std::nullopt,
       "unknown variant `metric`, expected one of `metrics`, `log`, `channel` at line 1 column 22"},
      {R"({"subscribe":["Metrics"]})", std::nullopt,
       "unknown variant `Metrics`, expected one of `metrics`, `log`, `channel` at line 1 column "
       "23"},
      {R"({"subscribe":[{"log":1}]})", std::nullopt,
       "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"subscribe":[],"subscribe":[]})", std::nullopt,
       "duplicate field `subscribe` at line 1 column 27"},
      {R"({"metrics":null})", std::nullopt,
       "unknown field `metrics`, expected `subscribe` or `unsubscribe` at line 1 column 10"},
      {R"({"subscribe":null})", std::nullopt,
       "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"subscribe":"metrics"})", std::nullopt,
       "invalid type: string \"metrics\", expected a sequence at line 1 column 22"},
      {R"({} {})", std::nullopt, "trailing characters at line 1 column 4"},
      {R"([[],[],[]])", std::nullopt, "trailing characters at line 1 column 8"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const EventsMessageCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = json_from_text<EventsClientMessage>(c.text);
    if (c.message) {
      ASSERT_TRUE(read) << error_text(read.error());
      EXPECT_EQ(*read, *c.message);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(error_text(read.error()), c.error);
    }
  }
}

} // namespace
} // namespace kestrum
