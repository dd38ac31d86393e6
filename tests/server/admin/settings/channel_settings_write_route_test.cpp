// The channel settings page: two stores under two revisions, written together, every
// member rule answered 400, and the new policy handed to the live holder.

#include "admin/settings/channel_settings_write_route.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/settings/settings_read_documents.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "json/json_codec.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "settings/channel_runtime_policy.hpp"

namespace kestrum {
namespace {

using admin_api::ChannelSettingsDocument;
constexpr std::string_view kChannelPage = "/api/v1/admin/settings/channel";

// The base fixture supplies the database, pool and services, so they exist before live_ and
// router_ are initialised from them. The constructor body runs last: it hands live_ to the
// services after the router has been built, and the routes still find it.
class ChannelSettingsWriteTest : public testing::SettingsRouteFixture {
protected:
  ChannelSettingsWriteTest() {
    services_.channel_policy = live_;
    // Force-enter rules are accepted only for registered channels, so the rule cases need one that
    // exists. "#nowhere" is left unregistered on purpose.
    db_.exec("INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, "
             "member_limit, operators_json, is_moderated, is_topic_changeable, voices_json, motd, "
             "is_anonymous, anonymous_label) VALUES "
             "('#lobby', '', 0, 1, 1, 100, '[]', 0, 0, '[]', '', 0, '')");
  }

  ChannelRuntimePolicy stored_policy() { return load_channel_runtime_policy(db_.database()).value(); }
  // The page as stored now.
  ChannelSettingsDocument stored_page() {
    // One page is put together from two stores: the runtime part of the settings and the channel
    // policy with its own revision.
    return channel_settings_document(load_open_nap_settings(db_.database()).value().runtime,
                                     stored_policy());
  }
  // The two revisions travel apart: the settings revision in If-Match, the policy revision inside
  // the document. Left out, if_match becomes the stored settings revision, so such a call can
  // conflict only through document.policy_revision.
  AdminResponse put(const ChannelSettingsDocument& document,
                    std::optional<std::uint64_t> if_match = std::nullopt) {
    return call(router_, testing::SettingsCall{
                             "PUT", std::string(kChannelPage), json_to_text(document),
                             std::to_string(if_match ? *if_match : stored_revision())});
  }

  // Loaded once, when the fixture is built. Afterwards it changes only if a save hands it the new
  // policy, which is what the revision test looks for.
  std::shared_ptr<ChannelRuntimePolicyControl> live_ = std::make_shared<ChannelRuntimePolicyControl>(
      load_channel_runtime_policy(db_.database()).value(), make_anonymous_leech_identity_cell());
  AdminRouter router_ = channel_settings_write_route(SettingsRouteState{&pool_});
};

TEST_F(ChannelSettingsWriteTest, MemberRules) {
  using Change = std::function<void(ChannelSettingsDocument&)>;
  const auto rule = [](std::string name, std::vector<ForceEnterLevel> levels) {
    return ForceEnterRule{std::move(name), std::move(levels)};
  };
  struct Case {
    std::string name;
    Change change;
    unsigned status;
  };
  // Limits come in pairs around the edge: a membership cap of 15 is saved and 16 refused, a
  // channel count of 1023 saved and 1024 refused, an alias of 32 characters saved and 33 refused.
  // The saved cases stay in the store, so a later case starts from a page that already holds them.
  const std::vector<Case> cases{
      {"membership cap 15", [](auto& d) { d.user_channel_membership_cap = 15; }, 200},
      {"membership cap 16", [](auto& d) { d.user_channel_membership_cap = 16; }, 400},
      {"channel count 1023", [](auto& d) { d.server_channel_count_cap = 1023; }, 200},
      {"channel count 1024", [](auto& d) { d.server_channel_count_cap = 1024; }, 400},
      {"byte limit 0", [](auto& d) { d.channel_message_byte_limit = 0; }, 400},
      {"anonymous cap 1", [](auto& d) { d.anonymous_user_cap = 1; }, 400},
      {"anonymous cap 2", [](auto& d) { d.anonymous_user_cap = 2; }, 200},
      {"log retention 0, log off",
       [](auto& d) {
         // The retention is checked even while the log is off, so 0 is refused and cannot lie in
         // the store until somebody turns the log on.
         d.channel_log_enabled = false;
         d.channel_log_retention_days = 0;
       },
       400},
      {"mute 0, flood off",
       [](auto& d) {
         // The same holds for the mute time while flood control is off.
         d.chat_flood_enabled = false;
         d.chat_flood_mute_minutes = 0;
       },
       400},
      {"alias blank", [](auto& d) { d.invite_alias = "   "; }, 200},
      {"alias of 32", [](auto& d) { d.invite_alias = std::string(32, 'j'); }, 200},
      {"alias of 33", [](auto& d) { d.invite_alias = std::string(33, 'j'); }, 400},
      {"alias with a space", [](auto& d) { d.invite_alias = "in vite"; }, 400},
      {"alias after >", [](auto& d) { d.invite_alias = ">join"; }, 400},
      {"alias after ~", [](auto& d) { d.invite_alias = "~join"; }, 400},
      {"alias KICK", [](auto& d) { d.invite_alias = "KICK"; }, 400},
      {"alias Point", [](auto& d) { d.invite_alias = "Point"; }, 400},
      {"rule for #lobby", [&](auto& d) { d.force_enter_rules = {rule("#lobby", {ForceEnterLevel::User})}; }, 200},
      {"rule without levels", [&](auto& d) { d.force_enter_rules = {rule("#lobby", {})}; }, 400},
      {"rule with a level twice",
       [&](auto& d) { d.force_enter_rules = {rule("#lobby", {ForceEnterLevel::User, ForceEnterLevel::User})}; },
       400},
      {"rule without a channel", [&](auto& d) { d.force_enter_rules = {rule("", {ForceEnterLevel::User})}; }, 400},
      {"two rules for #lobby",
       [&](auto& d) {
         // Each rule would pass alone. Their levels differ, so it is the repeated channel name
         // that gets the page refused.
         d.force_enter_rules = {rule("#lobby", {ForceEnterLevel::User}),
                                rule("#lobby", {ForceEnterLevel::Leech})};
       },
       400},
      {"rule for an unregistered channel",
       [&](auto& d) { d.force_enter_rules = {rule("#nowhere", {ForceEnterLevel::User})}; }, 400},
  };
  for (const Case& c : cases) {
    // Read again for each case, because every accepted save raises both revisions. A page kept
    // from before the loop would be answered 412 after the first 200, and the member rules would
    // go untested.
    ChannelSettingsDocument document = stored_page();
    const std::uint64_t revision = stored_revision();
    c.change(document);
    const AdminResponse answer = put(document);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, R"({"error":"invalid_channel_settings"})") << c.name;
      // A refused page must leave both stores as they were, hence one check for each revision.
      EXPECT_EQ(stored_revision(), revision) << c.name;
      EXPECT_EQ(stored_policy().revision, document.policy_revision) << c.name;
    }
  }
  // The 32-character alias was the last one accepted. The refused aliases after it, and the
  // accepted rule for #lobby, must not have changed it.
  EXPECT_EQ(stored_page().invite_alias, std::string(32, 'j'));
}

TEST_F(ChannelSettingsWriteTest, BothRevisionsAreCheckedAndRaisedTogether) {
  ChannelSettingsDocument document = stored_page();
  const std::uint64_t settings_revision = stored_revision();
  const std::uint64_t policy_revision = document.policy_revision;
  document.user_channel_membership_cap = 3;

  // Each half is tried alone: first an old policy revision under a current If-Match, then the
  // current document under an old If-Match. Either one is enough for a refusal.
  ChannelSettingsDocument stale = document;
  stale.policy_revision = policy_revision - 1;
  EXPECT_EQ(put(stale).body, R"({"error":"revision_conflict"})");
  EXPECT_EQ(put(document, settings_revision - 1).status, 412u);
  // Checked after both refusals: a revision raised in only one store would show here.
  EXPECT_EQ(stored_revision(), settings_revision);
  EXPECT_EQ(stored_policy().revision, policy_revision);

  // The same document passes now, since the refusals raised neither revision. With settings at 5
  // and policy at 2, the answer would have to show 6 and 3.
  const AdminResponse saved = put(document);
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_TRUE(saved.body.starts_with(R"({"revision":)" + std::to_string(settings_revision + 1) +
                                     R"(,"showOperators":)"))
      << saved.body;
  // The comma ends the number, so an expected 3 cannot be found in 30.
  EXPECT_NE(saved.body.find(R"("policyRevision":)" + std::to_string(policy_revision + 1) + ","),
            std::string::npos)
      << saved.body;
  EXPECT_EQ(stored_policy().max_channels_per_user, 3);
  // The live holder must have moved on with the store, without being loaded again.
  EXPECT_EQ(live_->revision(), policy_revision + 1);
  // The policy revision the page was read with is stale now.
  EXPECT_EQ(put(document).status, 412u);
}

// Every member of the page is stored where the page reads it again: a page with each
// member away from its stored value comes back as it was saved.
TEST_F(ChannelSettingsWriteTest, EveryMemberIsReadBackAsSaved) {
  // Switches are mostly flipped against their stored value, so a member that is never written
  // comes back unflipped and fails the comparison, whatever the defaults are.
  ChannelSettingsDocument d = stored_page();
  d.show_operators = !d.show_operators;
  // Two characters that take several bytes each in UTF-8, so the round trip covers text outside
  // ASCII as well.
  d.invite_alias = "招待";
  d.user_channel_membership_cap = 7;
  d.server_channel_count_cap = 900;
  d.channel_message_byte_limit = 4000;
  d.channel_creation_enabled = !d.channel_creation_enabled;
  d.anonymous_leech_identity = !d.anonymous_leech_identity;
  d.anonymous_user_cap = 321;
  d.channel_rtf_enabled = !d.channel_rtf_enabled;
  d.prepend_channel_hash = !d.prepend_channel_hash;
  d.listall_for_users = !d.listall_for_users;
  d.keyword_file_autojoin_enabled = true;
  d.keyword_file_autojoin_prefix = "auto_";
  d.force_enter_enabled = !d.force_enter_enabled;
  d.force_enter_confinement_enabled = !d.force_enter_confinement_enabled;
  d.force_enter_membership_gate_enabled = !d.force_enter_membership_gate_enabled;
  d.force_enter_exclude_from_membership_gate = !d.force_enter_exclude_from_membership_gate;
  d.force_enter_rules = {ForceEnterRule{"#lobby", {ForceEnterLevel::Leech, ForceEnterLevel::User}}};
  d.chat_flood_enabled = true;
  d.chat_flood_window_seconds = 11;
  d.chat_flood_same_message_count = 3;
  d.chat_flood_total_message_count = 9;
  d.chat_flood_mute_minutes = 5;
  d.chat_timestamp = !d.chat_timestamp;
  d.channel_log_enabled = !d.channel_log_enabled;
  d.channel_log_retention_days = 45;
  const AdminResponse saved = put(d);
  // Fatal, because comparing the pages says nothing once the save was refused.
  ASSERT_EQ(saved.status, 200u) << saved.body;
  ChannelSettingsDocument expected = d;
  // The policy revision is the one member the save itself changes. The settings revision is no
  // member of this document, so nothing else needs adjusting.
  expected.policy_revision = d.policy_revision + 1;
  EXPECT_EQ(stored_page(), expected);
}

TEST_F(ChannelSettingsWriteTest, NeedsTheLivePolicyAndReadableStores) {
  // The router stays the same while the service goes away, so the route has to look the live
  // policy up on each request.
  services_.channel_policy = nullptr;
  const AdminResponse missing = put(stored_page());
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(missing.body.find("ChannelRuntimePolicyControl"), std::string::npos) << missing.body;
  // Put back first, so that the next refusal can come only from the store.
  services_.channel_policy = live_;
  // Taken before the rows go: stored_page() calls value() on the loaded policy and could not build
  // a page afterwards.
  const ChannelSettingsDocument document = stored_page();
  db_.exec("DELETE FROM channel_runtime_policy");
  EXPECT_EQ(put(document).body, R"({"error":"channel_settings_unavailable"})");
}

} // namespace
} // namespace kestrum
