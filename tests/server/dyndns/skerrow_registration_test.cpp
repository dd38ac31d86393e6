#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_id_hash.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "json/json_codec.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/sealed_envelope_maker.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {
namespace skerrow_registration_test {
namespace {

constexpr std::int64_t kRegistrationNow = 1'700'000'000;
constexpr std::int64_t kExpiresAt = 1'893'456'000; // 2030-01-01T00:00:00Z
// The poll token a provider hands out. Its '.' never occurs in the stored text of a
// sealed value, so finding it there means it was stored in the clear, never chance.
constexpr std::string_view kPollToken = "poll.tok";

std::string accepted_body(std::string_view id = "reg-1") {
  return fmt::format(R"({{"registration_id":"{}","poll_token":"{}","expires_at":)"
                     R"("2030-01-01T00:00:00Z","poll_interval":11,"extra":1}})",
                     id, kPollToken);
}

TEST(SkerrowRegistrationStart, RegistersTheDeviceAndStoresTheSealedSecrets) {
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{202, accepted_body()}});
  SkerrowLinkFixture fixture(provider.origin());
  ASSERT_TRUE(fixture.link().start_registration("  me@example.org ", "ja", kRegistrationNow));
  ASSERT_TRUE(fixture.link().start_registration("me@example.org", "ja", kRegistrationNow));
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/registrations");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const JsonValue body = JsonValue::from_json_text(sent[0].body).value();
  const JsonValue::Object& members = *body.if_object();
  EXPECT_EQ(*members.at("email").if_string(), "me@example.org");
  EXPECT_EQ(*members.at("locale").if_string(), "ja");
  EXPECT_EQ(members.at("public_key").if_string()->size(), 43u);
  // The seed is made once and stays the identity of this data root.
  const SkerrowLinkState state = fixture.state();
  ASSERT_TRUE(state.device_seed.has_value());
  EXPECT_EQ(state.device_seed->size(), 64u);
  EXPECT_EQ(sent[0].header("X-Device-Id"), device_id_hash(*state.device_seed));
  EXPECT_EQ(sent[1].header("X-Device-Id"), sent[0].header("X-Device-Id"));
  EXPECT_NE(sent[1].body, sent[0].body); // a fresh key pair per registration

  ASSERT_TRUE(state.registration.has_value());
  EXPECT_EQ(state.registration->id, "reg-1");
  EXPECT_EQ(state.registration->email, "me@example.org");
  EXPECT_EQ(state.registration->expires_at, kExpiresAt);
  EXPECT_EQ(state.registration->poll_interval, 11u);
  EXPECT_EQ(open_sealed_provider_bytes(fixture.db().database(), state.registration->poll_token)
                ->view(),
            kPollToken);
  EXPECT_TRUE(open_sealed_private_key(fixture.db().database(), state.registration->private_key));
  EXPECT_EQ(fixture.stored(kSkerrowLinkSection)->find(kPollToken), std::string::npos);
  EXPECT_TRUE(fixture.link().registration_signal().take_pending());
}

// With a machine id the device is the machine's: a re-created data root (a fresh
// database) registers the same device, and no seed is made.
TEST(SkerrowRegistrationStart, TheMachineIdNamesTheDeviceAcrossDataRoots) {
  testing::ScratchDir scratch;
  const auto machine_id = scratch.path() / "machine-id";
  std::ofstream(machine_id, std::ios::binary) << "4f2e9c0d8b7a46e1a3c5d7e9f1b3a5c7\n";
  std::vector<std::string> devices;
  for (int root = 0; root < 2; ++root) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{202, accepted_body()}});
    SkerrowLinkServices services;
    services.machine_id_file = machine_id;
    SkerrowLinkFixture fixture(provider.origin(), std::move(services));
    ASSERT_TRUE(fixture.link().start_registration("me@example.org", "en", kRegistrationNow));
    devices.push_back(provider.requests().at(0).header("X-Device-Id"));
    EXPECT_FALSE(fixture.state().device_seed.has_value());
  }
  EXPECT_EQ(devices[0], device_id_hash("4f2e9c0d8b7a46e1a3c5d7e9f1b3a5c7"));
  EXPECT_EQ(devices[1], devices[0]);
}

TEST(SkerrowRegistrationStart, OnlyExactlyJaIsSentAsJapanese) {
  for (const char* locale : {"JA", "ja-JP", "", "en"}) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{202, accepted_body()}});
    SkerrowLinkFixture fixture(provider.origin());
    ASSERT_TRUE(fixture.link().start_registration("me@example.org", locale, kRegistrationNow));
    EXPECT_NE(provider.requests().at(0).body.find(R"("locale":"en")"), std::string::npos) << locale;
  }
}

TEST(SkerrowRegistrationStart, RefusedAnswersStoreNoRegistration) {
  using Kind = SkerrowError::Kind;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Kind kind;
  };
  const Case cases[] = {
      {"200 instead of 202", {200, accepted_body()}, Kind::Unexpected},
      {"65-character id", {202, accepted_body(std::string(65, 'r'))}, Kind::Unexpected},
      {"dotted id", {202, accepted_body("reg.1")}, Kind::Unexpected},
      {"empty token", {202, R"({"registration_id":"r","poll_token":"","expires_at":"x"})"}, Kind::Unexpected},
      {"unreadable", {202, "{"}, Kind::Unexpected},
      {"refused", {422, R"({"error":"email_unknown"})"}, Kind::Rejected},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{c.answer});
    SkerrowLinkFixture fixture(provider.origin());
    EXPECT_EQ(fixture.link().start_registration("me@example.org", "en", kRegistrationNow).error().kind,
              c.kind)
        << c.name;
    EXPECT_EQ(fixture.state().registration, std::nullopt) << c.name;
    EXPECT_TRUE(fixture.state().device_seed.has_value()) << c.name; // the seed stays
  }
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{202, accepted_body()}});
  SkerrowLinkFixture fixture(provider.origin());
  EXPECT_EQ(fixture.link().start_registration("not an address", "en", kRegistrationNow).error().kind,
            Kind::Invalid);
  EXPECT_TRUE(provider.requests().empty());
}

// A link with a pending registration whose key is the envelope maker's device key.
struct PendingRegistration {
  explicit PendingRegistration(std::optional<std::string> origin, std::uint64_t interval = 11)
      : fixture(std::move(origin)) {
    const Database& db = fixture.db().database();
    const std::string key(reinterpret_cast<const char*>(maker.device_private.data()), 32);
    skerrow::StoredRegistration registration{"reg-1",
                                             seal_provider_text(db, "tok").value(),
                                             seal_provider_text(db, key).value(),
                                             "me@example.org",
                                             kExpiresAt,
                                             interval};
    SkerrowLinkState state;
    state.registration = std::move(registration);
    store_section(fixture.db(), kSkerrowLinkSection, json_to_text(state));
  }

  EnvelopeMaker maker;
  SkerrowLinkFixture fixture;
};

TEST(SkerrowRegistrationPoll, WaitsAtLeastTenSeconds) {
  struct Case {
    std::uint64_t interval;
    ScriptedAnswer answer;
    std::uint64_t delay;
  };
  const Case cases[] = {
      {0, {200, R"({"status":"pending"})"}, 10},
      {5, {200, R"({"status":"pending"})"}, 10},
      {10, {200, R"({"status":"pending"})"}, 10},
      {11, {200, R"({"status":"pending"})"}, 11},
      {600, {200, R"({"status":"pending"})"}, 600},
      {30, {429, "", {{"Retry-After", "3"}}}, 30},
      {30, {429, "", {{"Retry-After", "90"}}}, 90},
      {30, {429}, 30},
      {30, {500}, 30},
      {30, {200, "not json"}, 30},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{c.answer});
    PendingRegistration pending(provider.origin(), c.interval);
    EXPECT_EQ(pending.fixture.link().poll_registration(kRegistrationNow),
              RegistrationPoll{c.delay})
        << c.interval;
    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/v1/registrations/reg-1");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  }
  SkerrowLinkFixture nothing;
  EXPECT_EQ(nothing.link().poll_registration(kRegistrationNow), RegistrationPoll{});
}

TEST(SkerrowRegistrationPoll, FinalAnswersEndTheRegistration) {
  struct Case {
    ScriptedAnswer answer;
    std::optional<std::string> outcome; // none: still pending
  };
  const Case cases[] = {
      {{200, R"({"status":"verified"})"}, std::nullopt},
      {{200, R"({"status":"verified","delivered":true})"}, "delivered"},
      {{200, R"({"status":"failed","reason":"challenge"})"}, "challenge"},
      {{200, R"({"status":"failed","reason":"other"})"}, "failed"},
      {{200, R"({"status":"expired","reason":"registered"})"}, "registered"},
      {{200, R"({"status":"expired"})"}, "expired"},
      {{200, R"({"status":"pending","reason":"registered"})"}, std::nullopt},
      {{200, R"({"status":"Verified","delivered":true})"}, std::nullopt},
      {{401}, "lost"},
      {{404}, "lost"},
  };
  for (const Case& c : cases) {
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{c.answer});
    PendingRegistration pending(provider.origin());
    CapturedLines lines;
    const auto poll = pending.fixture.link().poll_registration(kRegistrationNow);
    ASSERT_TRUE(poll.has_value()) << c.answer.body;
    const SkerrowLinkState state = pending.fixture.state();
    EXPECT_EQ(poll->delay.has_value(), !c.outcome) << c.answer.body;
    EXPECT_EQ(state.registration_outcome, c.outcome) << c.answer.body;
    EXPECT_EQ(state.registration.has_value(), !c.outcome) << c.answer.body;
    if (c.outcome) {
      EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_SKERROW_REGISTRATION outcome=" +
                                                       *c.outcome + "\n"}));
    }
  }
}

TEST(SkerrowRegistrationPoll, WithoutAnswerItExpiresAnHourLate) {
  for (const std::int64_t late : {3600, 3601}) {
    PendingRegistration pending(std::nullopt); // the offline transport
    const auto poll = pending.fixture.link().poll_registration(kExpiresAt + late);
    ASSERT_TRUE(poll.has_value());
    EXPECT_EQ(poll->delay.has_value(), late == 3600);
    EXPECT_EQ(pending.fixture.state().registration_outcome,
              late == 3600 ? std::nullopt : std::optional<std::string>("expired"));
  }
}

TEST(SkerrowRegistrationPoll, ADeliveredPasswordBecomesTheAccount) {
  struct Case {
    const char* answer_email;
    const char* account_email;
  };
  for (const Case& c : {Case{R"(" New@example.org ")", "New@example.org"},
                        Case{R"("not an address")", "me@example.org"}, Case{"null", "me@example.org"}}) {
    EnvelopeMaker maker;
    const std::string sealed = json_to_text(maker.seal("secret pw", "reg-1"));
    FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, fmt::format(R"({{"status":"verified","email":{},"sealed_password":{}}})",
                           c.answer_email, sealed)}});
    PendingRegistration pending(provider.origin());
    CapturedLines lines;
    EXPECT_EQ(pending.fixture.link().poll_registration(kRegistrationNow), RegistrationPoll{});
    const SkerrowLinkState state = pending.fixture.state();
    EXPECT_EQ(state.registration_outcome, "completed");
    ASSERT_TRUE(state.account.has_value());
    EXPECT_EQ(state.account->email, c.account_email);
    EXPECT_EQ(unseal_provider_text(pending.fixture.db().database(), *state.account)->password,
              "secret pw");
    EXPECT_TRUE(pending.fixture.link().update_signal().take_pending());
  }
}

TEST(SkerrowRegistrationPoll, APasswordSealedToAnotherKeyIsUnreadable) {
  EnvelopeMaker other;
  other.device_private[0] ^= 0x55;
  const std::string sealed = json_to_text(other.seal("secret pw", "reg-1"));
  FakeSkerrowProvider provider(std::vector<ScriptedAnswer>{{200, fmt::format(R"({{"status":"verified","sealed_password":{}}})", sealed)}});
  PendingRegistration pending(provider.origin());
  CapturedLines lines;
  EXPECT_EQ(pending.fixture.link().poll_registration(kRegistrationNow), RegistrationPoll{});
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "KESTRUM_SKERROW_REGISTRATION_UNREADABLE error=Decrypt\n",
                             "KESTRUM_SKERROW_REGISTRATION outcome=unreadable\n"}));
  EXPECT_EQ(pending.fixture.state().account, std::nullopt);
}

TEST(SkerrowRegistrationOutcome, OnlyThePendingIdIsFinishedAndClearingWritesOnlyChanges) {
  PendingRegistration pending(std::nullopt);
  CapturedLines lines;
  ASSERT_TRUE(pending.fixture.link().record_registration_outcome("reg-2", "lost", std::nullopt));
  EXPECT_TRUE(pending.fixture.state().registration.has_value());
  EXPECT_EQ(lines.lines.size(), 1u);

  ASSERT_TRUE(pending.fixture.link().clear_registration());
  EXPECT_EQ(pending.fixture.state().registration, std::nullopt);
  const auto revision = stored_row(pending.fixture.db(), kSkerrowLinkSection)->revision;
  ASSERT_TRUE(pending.fixture.link().clear_registration());
  EXPECT_EQ(stored_row(pending.fixture.db(), kSkerrowLinkSection)->revision, revision);
}

} // namespace
} // namespace skerrow_registration_test
} // namespace kestrum::testing
