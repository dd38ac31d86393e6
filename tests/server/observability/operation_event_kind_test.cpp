/*
 * Checks how operation events become JSON log lines, along two paths. The tree path builds an
 * OperationEvent, redacts its tree of fields and then writes it out; the straight path yields the
 * fields as finished JSON text. Literal lines pin what the build step gives for a range of kinds,
 * without redaction. A list of awkward texts then demands that the straight path give the same
 * bytes as the tree path. The helpers put a fixed time stamp and id into each line, as two lines
 * built at different moments could not be compared otherwise.
 */
#include "observability/operation_event_kind.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observability/redaction.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

// A text that does not parse turns into a default IpAddress instead of failing here, so a mistyped
// address in a case shows up only as a wrong ip or from value in the compared line.
IpAddress event_kind_address(std::string_view text) {
  return parse_ip_address(text).value_or(IpAddress{});
}

// The line of `kind` with a fixed id and time stamp, so that a case reads as the line.
std::string event_kind_line(OperationEventKind kind) {
  // The stamp is overwritten after the build and before the writing. The arguments 7 and 1 come
  // out as the id "7:1". No redaction runs on this path, so the literal lines below show the
  // fields as the build step leaves them.
  OperationEvent event = build_operation_event(std::move(kind));
  event.timestamp_utc = "T";
  return operation_event_json(event, 7, 1);
}

// Each case pairs a kind with its full literal line, so a change in member order, level, message
// key or field name breaks it. Fields come out sorted by name, whatever their order in the struct.
TEST(OperationEventKind, EachKindBuildsItsLine) {
  struct Case {
    OperationEventKind kind;
    std::string line;
  };
  // These are 257 bytes: 255 times c and one two-byte character. The rejected login below expects
  // the 255 c and neither byte of that character, as half a character would leave invalid UTF-8 in
  // the line.
  const std::string long_client = std::string(255, 'c') + "\xC3\xA9";
  std::vector<Case> cases;
  // An absent server leaves no member at all, while requestId is written as null.
  cases.push_back({LoginAccepted{"alice", "WinMX 3.54", event_kind_address("192.0.2.7"), std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"login",)"
                   R"("messageKey":"login.accepted","actor":"alice","fields":{"client":"WinMX 3.54",)"
                   R"("ip":"192.0.2.7","username":"alice"},"requestId":null})"});
  // An IPv4-mapped address keeps its ::ffff: form and is not folded to plain IPv4. The server,
  // when present, sorts between ip and username.
  cases.push_back({LoginAccepted{"bob", "x", event_kind_address("::ffff:192.0.2.1"), "peer.example"},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"login",)"
                   R"("messageKey":"login.accepted","actor":"bob","fields":{"client":"x",)"
                   R"("ip":"::ffff:192.0.2.1","server":"peer.example","username":"bob"},"requestId":null})"});
  // Reason code 0 is written as the word wrong_password, and the long IPv6 spelling is shortened
  // to 2001:db8::1.
  cases.push_back({LoginRejected{"eve", long_client, event_kind_address("2001:db8:0:0:0:0:0:1"), 0},
                   R"({"id":"7:1","timestampUtc":"T","level":"warning","category":"login",)"
                   R"("messageKey":"login.rejected","actor":"eve","fields":{"client":")" +
                       std::string(255, 'c') +
                       R"(","ip":"2001:db8::1","reason":"wrong_password","username":"eve"},"requestId":null})"});
  // With neither server nor reason the logout has the same three fields as a plain login; the next
  // case adds only the reason.
  cases.push_back({LogoutCompleted{"alice", "c", event_kind_address("192.0.2.7"), std::nullopt, std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"logout",)"
                   R"("messageKey":"logout.completed","actor":"alice","fields":{"client":"c",)"
                   R"("ip":"192.0.2.7","username":"alice"},"requestId":null})"});
  cases.push_back({LogoutCompleted{"alice", "c", event_kind_address("192.0.2.7"), std::nullopt,
                                   LogoutReason::SendBacklog},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"logout",)"
                   R"("messageKey":"logout.completed","actor":"alice","fields":{"client":"c",)"
                   R"("ip":"192.0.2.7","reason":"send_backlog","username":"alice"},"requestId":null})"});
  // The count is a JSON number without quotes, and the origin is a lower-case word.
  cases.push_back({SearchCompleted{"alice", "c", "beatles", SearchOrigin::Guild, 12, std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"search",)"
                   R"("messageKey":"search.completed","actor":"alice","fields":{"client":"c",)"
                   R"("origin":"guild","queryLabel":"beatles","resultCount":12,"username":"alice"},"requestId":null})"});
  // The first name is the actor and also the username field; the second appears only as
  // targetUsername.
  cases.push_back({TransferAccepted{"up", "down", "song.mp3", TransferTopology::LocalGuild, std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"transfer",)"
                   R"("messageKey":"transfer.accepted","actor":"up","fields":{"fileLabel":"song.mp3",)"
                   R"("targetUsername":"down","topology":"local_guild","username":"up"},"requestId":null})"});
  // The leading true selects the unknown_external_address key at warning level. The address goes
  // under from, not ip, and the absent last value leaves no member.
  cases.push_back({Local2GlobalLogin{true, "carol", event_kind_address("10.0.0.2"), std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"warning","category":"local2global",)"
                   R"("messageKey":"local2global.unknown_external_address","actor":"carol",)"
                   R"("fields":{"from":"10.0.0.2","username":"carol"},"requestId":null})"});
  // Here the level is part of the event itself. The false gives direction inbound, the two absent
  // values vanish, and the actor is empty because no user is behind a link event.
  cases.push_back({GuildLinkEvent{GuildEventKind::Failed, OperationLevel::Warning, "me", "peer",
                                  false, std::nullopt, std::nullopt, 3},
                   R"({"id":"7:1","timestampUtc":"T","level":"warning","category":"guild",)"
                   R"("messageKey":"guild.failed","actor":"","fields":{"direction":"inbound",)"
                   R"("peer":"peer","reason":3,"server":"me"},"requestId":null})"});
  // The two absent values differ: a missing mode is written as null, whereas the missing last
  // value leaves no member.
  cases.push_back({AdminAction{"op", "kicked bob", std::nullopt, std::nullopt},
                   R"({"id":"7:1","timestampUtc":"T","level":"info","category":"admin",)"
                   R"("messageKey":"admin.action","actor":"op","fields":{"mode":null,)"
                   R"("notice":"kicked bob","username":"op"},"requestId":null})"});
  // The outcome Failure raises the level to error, and the optional flag false is written as state
  // off. The actor stands both at the top and among the fields.
  cases.push_back({AuditRecorded{"admin", AuditAction::AdminSmtpUpdate, "smtp", AuditOutcome::Failure, false},
                   R"({"id":"7:1","timestampUtc":"T","level":"error","category":"audit",)"
                   R"("messageKey":"audit.recorded","actor":"admin","fields":{"action":"admin.smtp.update",)"
                   R"("actor":"admin","outcome":"failure","state":"off","target":"smtp"},"requestId":null})"});
  // The first number is logFrames and the second checkpointedFrames, though sorting puts them the
  // other way round in the line. The negative count must survive as it is.
  cases.push_back({SystemDatabaseCheckpointIncomplete{-3, 2},
                   R"({"id":"7:1","timestampUtc":"T","level":"warning","category":"system",)"
                   R"("messageKey":"system.database_checkpoint_incomplete","actor":"",)"
                   R"("fields":{"checkpointedFrames":2,"logFrames":-3},"requestId":null})"});
  cases.push_back({SystemShareStorageFailed{"share-temp-io"},
                   R"({"id":"7:1","timestampUtc":"T","level":"error","category":"system",)"
                   R"("messageKey":"system.share_storage_failed","actor":"",)"
                   R"("fields":{"errorId":"share-temp-io"},"requestId":null})"});
  // The loop variable is not const because the kind is moved out of its case; the expected line
  // stays behind for the comparison.
  for (Case& c : cases) {
    EXPECT_EQ(event_kind_line(std::move(c.kind)), c.line);
  }
}

// An audit event carries no level of its own: it is derived from the outcome, and Success and
// Applied share info.
TEST(OperationEventKind, AuditLevelFollowsTheOutcome) {
  const std::vector<std::pair<AuditOutcome, OperationLevel>> cases = {
      {AuditOutcome::Success, OperationLevel::Info},
      {AuditOutcome::Applied, OperationLevel::Info},
      {AuditOutcome::Rejected, OperationLevel::Warning},
      {AuditOutcome::Failure, OperationLevel::Error},
  };
  for (const auto& [outcome, level] : cases) {
    EXPECT_EQ(operation_event_level(AuditRecorded{"a", AuditAction::ServerRestart, "t", outcome, {}}),
              level);
  }
}

// Two calls but only one expected line: a sink that returns false is reported with the event's
// key, while an empty sink has refused nothing and stays silent.
TEST(OperationEventKind, RefusedEventsAreReportedByKey) {
  testing::CapturedLines captured;
  record_operation_event([](OperationEventKind) { return false; },
                         BrowseCompleted{"a", "c", "b", 1, std::nullopt});
  record_operation_event({}, BrowseCompleted{"a", "c", "b", 1, std::nullopt});
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                               "KESTRUM_OPERATION_LOG_DEGRADED event=browse.completed\n"});
}

// The line the tree gives: build, redact, write.
std::string tree_line(OperationEventKind kind) {
  // This is the reference for the straight path. Redaction takes the fields by move and may give
  // nothing back, so the result must be put back into the event before writing. The text "no
  // fields" is no JSON line and so makes any comparison fail visibly.
  OperationEvent event = build_operation_event(std::move(kind));
  event.timestamp_utc = "T";
  std::optional<JsonValue> fields = redact_event_fields(std::move(event.fields));
  if (!fields) {
    return "no fields";
  }
  event.fields = std::move(*fields);
  return operation_event_json(event, 7, 1);
}

// Gives nullopt when the kind has no straight path. The fields are already text here, so only the
// stamp can still be set before the line is put together.
std::optional<std::string> written_line(const OperationEventKind& kind) {
  std::optional<WrittenOperationEvent> written = build_written_operation_event(kind);
  if (!written) {
    return std::nullopt;
  }
  written->event.timestamp_utc = "T";
  return operation_event_json(written->event, written->fields_json, 7, 1);
}

// Neither side is a literal here: the tree path is the measure, so a new redaction or escaping
// rule has to be put into both paths to keep this passing.
TEST(OperationEventKind, WrittenLoginEventsMatchTheTreeByteForByte) {
  // The texts cover escapes, control bytes, invalid and cut-off UTF-8, secrets in several
  // spellings, near misses such as a bare token, and over-long values. The explicit length 8 keeps
  // the NUL and what follows it, where a plain literal would stop at nul. In the last text 250 x
  // and the six bytes of token= put the secret's value right after byte 256, so the order of
  // cutting and redacting affects the result.
  const std::vector<std::string> texts = {
      "",
      "alice",
      "quote\" and back\\slash",
      std::string("nul\0byte", 8),
      "ctl\x01\x1f\x7f\ttab\nline\rret",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",
      "bad \xFF\xFE utf8 \xC3",
      "cut \xE2\x82",
      "password=hunter2",
      "PassWord : hunter2, next",
      "x token=abc;rest",
      "Authorization: Bearer abc def",
      "cookie=a=1; b=2",
      "api_key = k1 api-key=k2 apikey:k3",
      "link_secret=s1 link-secret=s2 linksecret=s3 secret=s4",
      "xpath=/music/a.mp3 search=beatles",
      "time 12:30 a=b",
      "token",
      "secret=",
      std::string(255, 'c') + "\xC3\xA9" + "password=tail",
      std::string(300, 'L'),
      "password=" + std::string(400, 'p'),
      std::string(250, 'x') + "token=" + std::string(20, 'y'),
  };
  const std::vector<IpAddress> addresses = {event_kind_address("192.0.2.7"),
                                            event_kind_address("2001:db8::1"),
                                            event_kind_address("::ffff:192.0.2.1")};
  std::vector<OperationEventKind> kinds;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Pairs each text with the one five places on, wrapping round: with 23 texts, index 20 pairs
    // with index 2.
    const std::string& other = texts[(i + 5) % texts.size()];
    const IpAddress& address = addresses[i % addresses.size()];
    const std::optional<std::string> server =
        i % 2 == 0 ? std::optional<std::string>(other) : std::nullopt;
    kinds.emplace_back(LoginAccepted{t, other, address, server});
    // With the roles swapped, and t as server too, each text is tried as username, as client and
    // as server.
    kinds.emplace_back(LoginAccepted{other, t, address, t});
    // The codes run from 0 to 22 here, and the next line adds 200 as one far above them.
    kinds.emplace_back(LoginRejected{t, other, address, static_cast<std::uint8_t>(i)});
    kinds.emplace_back(LoginRejected{other, t, address, 200});
    // Multiples of 3 have no reason, so the cast sees only 1, 2, 4 and 5: an index with i % 6
    // equal to 0 or 3 is itself a multiple of 3.
    kinds.emplace_back(LogoutCompleted{t, other, address, server,
                                       i % 3 == 0 ? std::nullopt
                                                  : std::optional(static_cast<LogoutReason>(i % 6))});
    kinds.emplace_back(LogoutCompleted{other, t, address, t, LogoutReason::Killed});
    kinds.emplace_back(Local2GlobalLogin{i % 2 == 0, t, address,
                                         i % 3 == 0 ? std::nullopt : std::optional(addresses[0])});
  }
  for (const OperationEventKind& kind : kinds) {
    const std::optional<std::string> written = written_line(kind);
    // Must be an ASSERT, as the next line dereferences the value. The key in the message tells
    // which of the seven events made per text went wrong.
    ASSERT_TRUE(written.has_value()) << operation_event_key(kind);
    EXPECT_EQ(*written, tree_line(kind)) << operation_event_key(kind);
  }
}

// Agreement with the tree path would also hold if both let a secret through, so this pins the
// redacted text itself. A token value ends at the space and leaves def standing, whereas
// Authorization loses the whole rest of its value.
TEST(OperationEventKind, WrittenLoginEventsRedactSecretsInTheirValues) {
  const std::optional<std::string> line = written_line(
      LoginAccepted{"al\"ice", "token=abc def", event_kind_address("192.0.2.7"),
                    "Authorization: Bearer x y"});
  EXPECT_EQ(line,
            R"({"id":"7:1","timestampUtc":"T","level":"info","category":"login",)"
            R"("messageKey":"login.accepted","actor":"al\"ice","fields":{"client":"token=[REDACTED] def",)"
            R"("ip":"192.0.2.7","server":"Authorization: [REDACTED]","username":"al\"ice"},"requestId":null})");
}

// Nullopt is the answer for a kind that has to go through the tree. The category does not decide
// it: Local2GlobalLogin is written straight, the Upnp event is not.
TEST(OperationEventKind, OtherKindsAreNotWrittenStraight) {
  EXPECT_FALSE(written_line(BrowseCompleted{"a", "c", "b", 1, std::nullopt}));
  EXPECT_FALSE(written_line(SearchCompleted{"a", "c", "q", SearchOrigin::Local, 0, std::nullopt}));
  EXPECT_FALSE(written_line(Local2GlobalExternalAddressUpnp{event_kind_address("192.0.2.7")}));
}

} // namespace
} // namespace kestrum
