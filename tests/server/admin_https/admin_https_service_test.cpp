/*
 * Runs the admin HTTPS service against a scripted provider transport and checks what one operation
 * leaves behind. Most tests link hosts, seed a stored JSON state, build the fixture, script the
 * replies and then call refresh, set_enabled or scheduled_check. The outcome is read from several
 * places that must agree: the returned word, the stored state, the runtime snapshot, the captured
 * log lines and the list of provider calls. The order matters where a test seeds state before
 * build, because build restores from the stored row. The last two tests call free functions
 * directly and need no fixture.
 */
#include "admin_https/admin_https_service.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin_https/admin_https_service_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace {

using CertResult = AdminCertificateResult;

// Tests that contact the provider mostly express times as offsets from this value. The cooldown
// and schedule tests use small absolute numbers instead, so that their sums can be read off
// directly.
constexpr std::int64_t kServiceNow = AdminHttpsFixture::kNow;

// Flattens the host entries to "host=code" in stored order, with "-" for an entry that has no
// result yet. Comparing the whole vector therefore also checks the order of the entries and that
// no extra entry exists.
std::vector<std::string> https_result_words(const admin_https::Stored& state) {
  std::vector<std::string> words;
  for (const auto& host : state.hosts) {
    words.push_back(host.host + "=" + (host.last_result ? host.last_result->code : "-"));
  }
  return words;
}

// Matches a complete line, not a part of one, once the line ends are removed. Other captured lines
// are ignored, so a test that must rule out extra output compares the whole list instead.
bool https_has_line(const CapturedLines& captured, std::string_view line) {
  const std::vector<std::string> lines = captured.without_line_ends();
  return std::ranges::find(lines, line) != lines.end();
}

// A rate limit ends the run in both cases, since c.example is never asked. What differs is the
// memory of it: a wait of 900 seconds is stored as a time before which no apply may run, while 600
// seconds is reported for the one host and leaves no such time.
TEST(AdminHttpsService, ApplyStopsAtALongRateLimit) {
  struct Case {
    const char* name;
    std::uint64_t wait;
    std::vector<std::string> words;
    // Also selects the expected overall word below: a value means ApplyLimited, none means
    // RateLimited.
    std::optional<std::int64_t> apply_not_before;
    std::size_t calls;
  };
  // In the long case b.example and c.example both get apply_limited, although only b.example was
  // sent. In the short case c.example gets no entry at all, so the words stop after two hosts.
  const std::vector<Case> cases = {
      {"long wait", 900, {"a.example=applied", "b.example=apply_limited", "c.example=apply_limited"},
       kServiceNow + 900, 2},
      {"short wait", 600, {"a.example=applied", "b.example=skerrow_rate_limited"},
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    AdminHttpsFixture fixture;
    fixture.link_hosts({"a.example", "b.example", "c.example"});
    fixture.store_state(R"({"enabled":true})");
    fixture.build();
    // The reply depends on the call text, so a.example is accepted and whichever host is asked
    // next meets the limit. Two calls in total prove that the loop stopped there.
    fixture.transport().answer([&](const std::string& call) -> std::optional<ProviderReply> {
      if (call == "POST /api/v1/hosts/a.example/certificate") {
        return reply(202, R"({"status":"pending"})");
      }
      return reply(429, "", c.wait);
    });
    const CapturedLines captured;
    // Passing true asks for an apply, which sends a POST for hosts not yet requested. Passing
    // false only checks what the provider already has.
    const auto result = fixture.https().refresh(kServiceNow, true);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.apply_not_before ? CertResult::ApplyLimited : CertResult::RateLimited) << c.name;
    const admin_https::Stored state = fixture.state();
    EXPECT_EQ(https_result_words(state), c.words) << c.name;
    EXPECT_EQ(state.apply_not_before, c.apply_not_before) << c.name;
    // One timestamp for two POSTs: the 202 for a.example is counted and the 429 for b.example is
    // not.
    EXPECT_EQ(state.requests, std::vector<std::int64_t>{kServiceNow}) << c.name;
    EXPECT_EQ(state.hosts[0].remote->status, "pending") << c.name;
    EXPECT_EQ(fixture.transport().calls().size(), c.calls) << c.name;
  }
}

// The status code alone decides whether a request is counted, because both replies carry the same
// body. With 200 the old list [1000] stays as it was; with 202 the list becomes just the current
// time.
TEST(AdminHttpsService, OnlyAnAcceptedRequestCounts) {
  for (const std::uint16_t status : {200, 202}) {
    AdminHttpsFixture fixture;
    fixture.link_hosts({"a.example"});
    fixture.store_state(R"({"enabled":true,"requests":[1000]})");
    fixture.build();
    fixture.transport().answer(
        [&](const std::string&) { return reply(status, R"({"status":"failed"})"); });
    // The word is Applied even though the body says "failed": an apply reports that the provider
    // took the call, and the certificate's own state is kept separately in the host entry.
    ASSERT_EQ(fixture.https().refresh(kServiceNow, true), CertResult::Applied);
    const admin_https::Stored state = fixture.state();
    // A count also prunes requests older than 30 days.
    EXPECT_EQ(state.requests, status == 202 ? std::vector<std::int64_t>{kServiceNow}
                                            : std::vector<std::int64_t>{1000})
        << status;
    EXPECT_EQ(state.hosts[0].remote->status, "failed");
  }
}

// The host already has a recorded remote state, so the apply finds nothing to POST and turns into
// a check. The listing then moves the host from issued to pending, and that becomes the returned
// word.
TEST(AdminHttpsService, ApplyWithEveryHostRequestedIsACheck) {
  AdminHttpsFixture fixture;
  fixture.link_hosts({"a.example"});
  fixture.store_state(
      R"({"enabled":true,"hosts":[{"host":"a.example","remote":{"status":"issued","error":null,"at":1}}]})");
  fixture.build();
  fixture.transport().answer([](const std::string&) {
    return reply(200, R"({"hosts":[{"fqdn":"a.example","certificate":{"status":"pending"}}]})");
  });
  EXPECT_EQ(fixture.https().refresh(kServiceNow, true), CertResult::Pending);
  EXPECT_EQ(fixture.transport().calls(), std::vector<std::string>{"GET /api/v1/hosts"});
}

// Follows one certificate through its whole path: listing, download, sealed storage, installation
// in the runtime, and a second check that recognises it. The second host stays without a
// certificate throughout, which shows that one host's success does not depend on the other.
TEST(AdminHttpsService, ReceivesInstallsThenSeesItCurrent) {
  AdminHttpsFixture fixture;
  fixture.link_hosts({"a.example", "b.example"});
  fixture.store_state(R"({"enabled":true})");
  fixture.build();
  const auto certificate = test::make_test_certificate(test::certificate_shape({"a.example"}));
  // Captured by reference in the answer below, so assigning to it later changes what the provider
  // reports. It must outlive the fixture's last refresh.
  std::string fingerprint;
  fixture.transport().answer([&](const std::string& call) -> std::optional<ProviderReply> {
    if (call == "GET /api/v1/hosts") {
      // The listing names the hosts in another order and another case than the link does. The
      // entries must still be matched to a.example and b.example, and the stored order must still
      // be the link's, since hosts[0] is read as a.example further down.
      return reply(200, R"({"hosts":[{"fqdn":"B.example","certificate":null},)"
                        R"({"fqdn":"A.EXAMPLE","certificate":{"status":"issued","fingerprint":")" +
                            fingerprint + R"("}}]})");
    }
    if (call == "GET /api/v1/hosts/a.example/certificate") {
      return reply(200, issued_body(certificate));
    }
    return std::nullopt;
  });
  {
    const CapturedLines captured;
    // One host is received and the other not_requested; the overall word is Received, so news of a
    // new certificate is not hidden by an idle host.
    ASSERT_EQ(fixture.https().refresh(kServiceNow, false), CertResult::Received);
    EXPECT_TRUE(https_has_line(captured, "KESTRUM_ADMIN_HTTPS host=a.example result=received"));
    EXPECT_TRUE(https_has_line(captured, "KESTRUM_ADMIN_HTTPS host=b.example result=not_requested"));
    // No secret reaches a line.
    for (const std::string& line : captured.lines) {
      EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
    }
  }
  const admin_https::Stored state = fixture.state();
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(state.hosts[0].certificate);
  const admin_https::StoredCertificate& stored = *state.hosts[0].certificate;
  EXPECT_EQ(stored.not_after, 1'900'000'000);
  EXPECT_EQ(stored.received_at, kServiceNow);
  EXPECT_EQ(stored.chain.find("BEGIN"), std::string::npos); // sealed
  EXPECT_EQ(stored.key.find("BEGIN"), std::string::npos);
  EXPECT_EQ(state.last_result->code, "received");
  EXPECT_EQ(state.last_check_at, kServiceNow);
  // The runtime holds one entry although two hosts are linked: a host without a certificate is
  // left out of the installation and does not block it.
  const AdminHttpsRecord record = fixture.runtime().snapshot();
  ASSERT_TRUE(record.installed);
  ASSERT_EQ(record.installed->entries.size(), 1U);
  EXPECT_EQ(record.installed->entries[0].fingerprint, stored.fingerprint);
  EXPECT_EQ(fixture.host_names().snapshot(), std::vector<std::string>{"a.example"});
  // The OpenNap side is told the same installation.
  ASSERT_FALSE(fixture.installs.empty());
  EXPECT_EQ(fixture.installs.back(),
            (std::pair<std::vector<std::string>, std::string>{{"a.example"}, "a.example"}));

  // The provider now reports that fingerprint in upper case: nothing is downloaded.
  fingerprint = stored.fingerprint;
  // The unsigned char cast is required because std::toupper has undefined behaviour for negative
  // values other than EOF. The fingerprint is compared without regard to case; a case-sensitive
  // comparison would cause a download on every check.
  std::ranges::transform(fingerprint, fingerprint.begin(), [](char ch) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  // Clears the calls of the first refresh, so that the list compared below belongs to the second
  // one alone.
  fixture.transport().forget_calls();
  // With a.example now current, the overall word comes from b.example: NotRequested takes
  // precedence over Current.
  EXPECT_EQ(fixture.https().refresh(kServiceNow + 10, false), CertResult::NotRequested);
  EXPECT_EQ(fixture.transport().calls(), std::vector<std::string>{"GET /api/v1/hosts"});
  EXPECT_EQ(https_result_words(fixture.state()),
            (std::vector<std::string>{"a.example=current", "b.example=not_requested"}));
}

// Maps single provider replies to result words, and shows when a reply may also change the
// recorded remote state. A reply that cannot be understood or is refused gives a word but leaves
// the earlier state in place.
TEST(AdminHttpsService, ProviderAnswersBecomeWords) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    CertResult word;
    const char* remote; // the state recorded, or ""
  };
  // A well-formed certificate whose only defect is its host name, so the refusal can be traced to
  // the name check.
  const auto wrong_host = test::make_test_certificate(test::certificate_shape({"other.example"}));
  // A 404 means NotRequested only if its body says so; any other 404 is Rejected. A redirect and
  // an issued reply without a key both count as Unreachable. The certificate for another host is
  // refused, yet "issued" is still recorded, because the provider did report that state.
  const std::vector<Case> cases = {
      {"pending", 200, R"({"status":"pending"})", CertResult::Pending, "pending"},
      {"failed", 200, R"({"status":"failed","error":"quota\u0007 used"})", CertResult::Failed, "failed"},
      {"not requested", 404, R"({"error":"not_requested"})", CertResult::NotRequested, "not_requested"},
      {"404 otherwise", 404, R"({"error":"gone"})", CertResult::Rejected, ""},
      {"bad credentials", 401, "", CertResult::BadCredentials, ""},
      {"suspended", 403, "", CertResult::Suspended, ""},
      {"unavailable", 503, "", CertResult::Unavailable, ""},
      {"redirect", 302, "", CertResult::Unreachable, ""},
      {"issued without a key", 200, R"({"status":"issued","certificate":"x"})", CertResult::Unreachable, ""},
      {"certificate of another host", 200, issued_body(wrong_host), CertResult::InvalidCertificate, "issued"},
  };
  for (const Case& c : cases) {
    AdminHttpsFixture fixture;
    fixture.link_hosts({"a.example"});
    // One host in the pending state: the check fetches it alone.
    fixture.store_state(
        R"({"enabled":true,"hosts":[{"host":"a.example","remote":{"status":"pending","error":null,"at":1}}]})");
    fixture.build();
    fixture.transport().answer([&](const std::string&) { return reply(c.status, c.body); });
    const CapturedLines captured;
    ASSERT_EQ(fixture.https().refresh(kServiceNow, false), c.word) << c.name;
    EXPECT_EQ(fixture.transport().calls(),
              std::vector<std::string>{"GET /api/v1/hosts/a.example/certificate"})
        << c.name;
    const admin_https::Stored state = fixture.state();
    // The seeded state has the time 1, so a time equal to the refresh time proves that this reply
    // wrote it. For the 503 row the time stays 1 and the value becomes "", although the entry
    // still says "pending".
    const std::string remote = state.hosts[0].remote->at == kServiceNow ? state.hosts[0].remote->status : "";
    EXPECT_EQ(remote, c.remote) << c.name;
    if (c.word == CertResult::Failed) {
      // The JSON escape in the reply stands for a control character. It is dropped before the text
      // is stored, which leaves "quota used".
      EXPECT_EQ(state.hosts[0].remote->error, "quota used");
    }
    if (c.word == CertResult::InvalidCertificate) {
      EXPECT_TRUE(https_has_line(captured,
                           "KESTRUM_ADMIN_HTTPS_INVALID_CERTIFICATE host=a.example reason=WrongHost"));
    }
  }
}

// A 401 is remembered on the link itself, not just in the host entries, so later operations stop
// before they reach the transport.
TEST(AdminHttpsService, BadCredentialsHaltTheLink) {
  AdminHttpsFixture fixture;
  fixture.link_hosts({"a.example", "b.example"});
  fixture.store_state(R"({"enabled":true})");
  fixture.build();
  fixture.transport().answer([](const std::string&) { return reply(401); });
  EXPECT_EQ(fixture.https().refresh(kServiceNow, false), CertResult::BadCredentials);
  EXPECT_EQ(fixture.link().state().halted, "badauth");

  // Halted: every host gets the word and the provider hears nothing.
  fixture.transport().forget_calls();
  // Uses an apply 100 seconds later, to show that neither the passing of time nor a change from
  // check to apply lifts the halt.
  EXPECT_EQ(fixture.https().refresh(kServiceNow + 100, true), CertResult::BadCredentials);
  EXPECT_TRUE(fixture.transport().calls().empty());
  EXPECT_EQ(https_result_words(fixture.state()),
            (std::vector<std::string>{"a.example=skerrow_bad_credentials",
                                      "b.example=skerrow_bad_credentials"}));
}

// Separates outcomes that are results from those that are errors. NotLinked is a result word that
// is logged and stored, while Busy and Disabled come back as errors.
TEST(AdminHttpsService, NotLinkedDisabledAndBusy) {
  AdminHttpsFixture fixture;
  // This entry belongs to no linked host. It is there to be pruned by the first check that runs
  // with a link.
  fixture.store_state(R"({"enabled":true,"hosts":[{"host":"gone.example"}]})");
  fixture.build();
  {
    const CapturedLines captured;
    EXPECT_EQ(fixture.https().refresh(kServiceNow, false), CertResult::NotLinked);
    // The whole output is compared: with no host to name, exactly one line appears and its host
    // field is empty.
    EXPECT_EQ(captured.without_line_ends(),
              std::vector<std::string>{"KESTRUM_ADMIN_HTTPS host= result=not_linked"});
  }
  EXPECT_TRUE(fixture.transport().calls().empty());
  EXPECT_EQ(fixture.state().last_result->code, "not_linked");

  fixture.link_hosts({"a.example"});
  // The check prunes entries of names the link no longer has; one answers while the
  // operation holds its lock, and a second operation meanwhile is Busy.
  std::optional<std::expected<CertResult, AdminHttpsError>> nested;
  fixture.transport().answer([&](const std::string&) {
    // Runs on the same thread, inside the outer refresh. The lock must therefore be tried and not
    // waited for, as waiting here would never end.
    nested = fixture.https().refresh(kServiceNow, true);
    return reply(200, R"({"hosts":[]})");
  });
  EXPECT_EQ(fixture.https().refresh(kServiceNow, false), CertResult::NotRequested);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, std::unexpected(AdminHttpsError::Busy));
  EXPECT_EQ(https_result_words(fixture.state()), std::vector<std::string>{"a.example=not_requested"});

  // Replaces the row under a service that is already built. The next refresh sees it, which shows
  // that the switch is read from storage for each operation.
  fixture.store_state(R"({"enabled":false})");
  EXPECT_EQ(fixture.https().refresh(kServiceNow, false), std::unexpected(AdminHttpsError::Disabled));
}

// An accepted request at 1000 blocks others until 1060, and the refusal carries the seconds left:
// 1060 - 1059 = 1 and 1060 - 1020 = 40. Refused attempts do not extend the wait, since 1060 itself
// is accepted. That one starts a new period up to 1120, so 1119 is refused.
TEST(AdminHttpsService, ManualCooldown) {
  AdminHttpsFixture fixture;
  fixture.build();
  ASSERT_TRUE(fixture.https().begin_manual_request(1000));
  EXPECT_EQ(fixture.https().begin_manual_request(1059),
            std::unexpected(AdminHttpsRefusal{AdminHttpsError::TooSoon, 1}));
  EXPECT_EQ(fixture.https().begin_manual_request(1020),
            std::unexpected(AdminHttpsRefusal{AdminHttpsError::TooSoon, 40}));
  EXPECT_TRUE(fixture.https().begin_manual_request(1060));
  EXPECT_FALSE(fixture.https().begin_manual_request(1119));
}

// Switching on needs a link, stores the switch, updates the runtime and runs a first check, in one
// call. The view it returns describes the state after all of that.
TEST(AdminHttpsService, SwitchingOn) {
  AdminHttpsFixture fixture;
  fixture.store_state(R"({"enabled":false,"extra":1})");
  fixture.build();
  EXPECT_EQ(fixture.https().set_enabled(true, kServiceNow),
            std::unexpected(AdminHttpsRefusal{AdminHttpsError::NotLinked}));
  // The refusal must come before any write, so the text is compared whole, including the key the
  // service does not know.
  EXPECT_EQ(testing::stored_row(fixture.db(), kAdminHttpsSection)->json_value,
            R"({"enabled":false,"extra":1})");

  fixture.link_hosts({"a.example"});
  fixture.transport().answer([](const std::string&) { return reply(200, R"({"hosts":[]})"); });
  {
    const CapturedLines captured;
    const auto view = fixture.https().set_enabled(true, kServiceNow);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->enabled);
    EXPECT_TRUE(view->linked);
    EXPECT_EQ(view->serving, AdminHttpsServing::Refused); // external, nothing installed
    EXPECT_TRUE(https_has_line(captured, "KESTRUM_ADMIN_HTTPS enabled=true"));
  }
  EXPECT_EQ(fixture.transport().calls().size(), 1U);
  EXPECT_TRUE(fixture.runtime().snapshot().enabled);
  // Again within the cooldown: stored again, no second check, still an answer.
  const auto revision = testing::stored_row(fixture.db(), kAdminHttpsSection)->revision;
  // Thirty seconds lie within the 60 second cooldown. The switch itself must not fail for that
  // reason; just the provider check is skipped.
  ASSERT_TRUE(fixture.https().set_enabled(true, kServiceNow + 30));
  EXPECT_EQ(fixture.transport().calls().size(), 1U);
  // Exactly one more revision: the switch is written once, and no check result is stored after it.
  EXPECT_EQ(testing::stored_row(fixture.db(), kAdminHttpsSection)->revision, revision + 1);

  fixture.external = false;
  EXPECT_EQ(fixture.https().status_view(kServiceNow)->serving, AdminHttpsServing::NotExternal);
  const auto off = fixture.https().set_enabled(false, kServiceNow + 40);
  ASSERT_TRUE(off);
  // The fixture is still not external here, so Off takes precedence over NotExternal. Switching
  // off also works within the cooldown.
  EXPECT_EQ(off->serving, AdminHttpsServing::Off);
  EXPECT_FALSE(fixture.runtime().snapshot().enabled);
}

// Covers the start from an unreadable row and the recovery from it, then the expiry of an
// installed certificate. An unreadable state must refuse remote access, because the service cannot
// tell whether HTTPS was required.
TEST(AdminHttpsService, RestoreAndInstallation) {
  AdminHttpsFixture fixture;
  fixture.store_state(R"("a string")");
  {
    const CapturedLines captured;
    // Captures around build, since the restore that writes the line runs inside it.
    fixture.build();
    EXPECT_TRUE(https_has_line(captured, "KESTRUM_ADMIN_HTTPS_DEGRADED stage=restore result=storage_failed"));
  }
  EXPECT_TRUE(fixture.runtime().snapshot().remote_access_refused);
  EXPECT_EQ(fixture.https().status_view(kServiceNow), std::unexpected(AdminHttpsError::Storage));

  // A certificate received while it was valid, read back after it expired.
  fixture.link_hosts({"a.example", "b.example"});
  fixture.store_state(R"({"enabled":true})");
  // Restoring again after the row became readable lifts the refusal without building a new
  // service.
  fixture.https().restore(kServiceNow);
  EXPECT_FALSE(fixture.runtime().snapshot().remote_access_refused);
  // Ends 100 seconds after the service time: valid when it is received, expired in the later
  // steps.
  const auto short_lived = test::make_test_certificate(test::certificate_shape({"a.example"}, 1'700'000'000, kServiceNow + 100));
  fixture.transport().answer([&](const std::string& call) -> std::optional<ProviderReply> {
    if (call == "GET /api/v1/hosts") {
      return reply(200, R"({"hosts":[{"fqdn":"a.example","certificate":{"status":"issued"}}]})");
    }
    return reply(200, issued_body(short_lived));
  });
  ASSERT_EQ(fixture.https().refresh(kServiceNow, false), CertResult::Received);
  EXPECT_EQ(fixture.https().status_view(kServiceNow)->serving, AdminHttpsServing::Https);
  // The end time itself no longer counts as valid. Serving is worked out from the time passed in,
  // so the answer changes although nothing was reinstalled.
  EXPECT_EQ(fixture.https().status_view(kServiceNow + 100)->serving, AdminHttpsServing::Refused);
  {
    // Installing the same record again changes nothing and says nothing.
    const CapturedLines captured;
    fixture.https().install_certificates(fixture.state(), kServiceNow + 1);
    EXPECT_TRUE(captured.lines.empty());
  }
  // Without this the service could recognise the same record as already installed and return
  // early, as in the block above.
  fixture.runtime().store({true, false, std::nullopt}); // forget what is installed
  {
    const CapturedLines captured;
    // At 200 seconds past the service time the certificate is 100 seconds over its end, so the
    // install refuses it. b.example has no certificate and gets no line.
    fixture.https().install_certificates(fixture.state(), kServiceNow + 200);
    EXPECT_EQ(captured.without_line_ends(), std::vector<std::string>{
                                  "KESTRUM_ADMIN_HTTPS_DEGRADED stage=install host=a.example "
                                  "result=invalid_certificate"});
  }
  EXPECT_FALSE(fixture.runtime().snapshot().installed);
  EXPECT_TRUE(fixture.host_names().snapshot().empty());
  // ... and so is the OpenNap side: nothing is served any more.
  ASSERT_FALSE(fixture.installs.empty());
  EXPECT_EQ(fixture.installs.back(),
            (std::pair<std::vector<std::string>, std::string>{{}, "a.example"}));
}

// The last check at 1000 ended unreachable, which sets the next one 3600 seconds later: 4599 is
// too early and 4600 is due.
TEST(AdminHttpsService, ScheduledCheckRunsWhenDue) {
  AdminHttpsFixture fixture;
  fixture.link_hosts({"a.example"});
  fixture.store_state(
      R"({"enabled":true,"hosts":[{"host":"a.example"}],"lastCheckAt":1000,)"
      R"("lastResult":{"code":"skerrow_unreachable","at":1000}})");
  fixture.build();
  // No reply at all stands for a failed connection and gives Unreachable.
  fixture.transport().answer([](const std::string&) { return std::nullopt; });
  // Two layers: value() requires that the call did not fail, and the empty optional inside means
  // that no check was due.
  EXPECT_EQ(fixture.https().scheduled_check(4599).value(), std::nullopt);
  EXPECT_TRUE(fixture.transport().calls().empty());
  EXPECT_EQ(fixture.https().scheduled_check(4600).value(), CertResult::Unreachable);
  // A link host without an entry makes it due at once.
  fixture.link_hosts({"a.example", "new.example"});
  // One second after the previous check, so the retry interval cannot be the reason; the host
  // without an entry is.
  EXPECT_EQ(fixture.https().scheduled_check(4601).value(), CertResult::Unreachable);
  fixture.store_state(R"({"enabled":false})");
  // A switched-off service is not an error here, unlike in refresh: the scheduled task just has
  // nothing to do.
  EXPECT_EQ(fixture.https().scheduled_check(9'000'000).value(), std::nullopt);
}

// Checks the precedence among host results, with no hosts at all giving NotLinked, and the time
// the task sleeps between checks.
TEST(AdminHttpsService, OverallWordAndTaskWait) {
  EXPECT_EQ(overall_admin_certificate_result({}), CertResult::NotLinked);
  EXPECT_EQ(overall_admin_certificate_result({{"a", CertResult::Current}, {"b", CertResult::Received}}), CertResult::Received);
  EXPECT_EQ(overall_admin_certificate_result({{"a", CertResult::ApplyLimited}, {"b", CertResult::StorageFailed}}),
            CertResult::StorageFailed);
  EXPECT_EQ(overall_admin_certificate_result({{"a", CertResult::Suspended}, {"b", CertResult::RateLimited}}),
            CertResult::RateLimited);

  // The wait is the due time minus now, kept between 30 and 3600 seconds. A due time of 110 at 100
  // gives 10, raised to 30; 131 gives 31 unchanged; 50 lies in the past and gives 30; 7200 ahead
  // is cut to 3600.
  EXPECT_EQ(admin_https_check_wait_secs(std::nullopt, 100), 3600);
  EXPECT_EQ(admin_https_check_wait_secs(110, 100), 30);
  EXPECT_EQ(admin_https_check_wait_secs(131, 100), 31);
  EXPECT_EQ(admin_https_check_wait_secs(50, 100), 30);
  EXPECT_EQ(admin_https_check_wait_secs(100 + 7200, 100), 3600);
  // The plain difference of these two values does not fit in 64 bits, and signed overflow is
  // undefined, so the function has to limit it before or while subtracting.
  EXPECT_EQ(admin_https_check_wait_secs(std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::min()),
            3600);
}

// Fixes the order of the decisions: an unreadable record comes first, then the switch, then
// whether some entry is still valid.
TEST(AdminHttpsService, RuntimeServingWords) {
  const auto record = [](bool enabled, bool refused, std::vector<std::int64_t> not_after) {
    AdminHttpsRecord made{enabled, refused, std::nullopt};
    // An empty list leaves installed unset, which is how the runtime represents that nothing is
    // installed.
    if (!not_after.empty()) {
      made.installed.emplace();
      for (const std::int64_t end : not_after) {
        made.installed->entries.push_back(AdminInstalledEntry{"a.example", end, ""});
      }
    }
    return made;
  };
  struct ServingCase {
    const char* what;
    AdminHttpsRecord record;
    AdminHttpsServing expected;
  };
  // An entry counts only if its end is later than now. With ends at now and now + 1 the second is
  // enough for Https; with now and now - 5 none is left.
  const std::vector<ServingCase> cases{
      {"an unreadable record refuses even while off", record(false, true, {kServiceNow + 1}),
       AdminHttpsServing::Refused},
      {"the runtime has not taken the switch", record(false, false, {kServiceNow + 1}),
       AdminHttpsServing::Off},
      {"nothing installed", record(true, false, {}), AdminHttpsServing::Refused},
      {"one unexpired entry of several", record(true, false, {kServiceNow, kServiceNow + 1}),
       AdminHttpsServing::Https},
      {"every entry ends now or earlier", record(true, false, {kServiceNow, kServiceNow - 5}),
       AdminHttpsServing::Refused},
  };
  for (const ServingCase& c : cases) {
    EXPECT_EQ(admin_https_runtime_serving(c.record, kServiceNow), c.expected) << c.what;
  }
}

} // namespace
} // namespace kestrum::testing
