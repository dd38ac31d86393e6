#include "links/link_topology.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkTopology, EvidenceChecksInOrder) {
  using E = TopologyEvidenceError;
  struct Case {
    const char* name;
    LinkTopologyEvidence evidence;
    std::optional<E> error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"duplicate id", {{"a", {}, 1}, {"b", {}, 1}}, E::DuplicateServerId},
      {"duplicate name", {{"a", {}, 1}, {"a", {}, 2}}, E::DuplicateServerName},
      {"name tested before id", {{"a", {}, 1}, {"a", {}, 1}}, E::DuplicateServerName},
      {"claim twice", {{"a", {{"a", 7}, {"a", 7}}, 1}}, E::DuplicateClaimId},
      {"claim for another name", {{"a", {{"b", 7}}, 1}, {"b", {}, 2}}, E::ClaimNameMismatch},
      {"claim of another server's id", {{"a", {}, 1}, {"b", {{"b", 1}}, 2}}, E::ForeignClaimId},
      {"claim of an id only claimed", {{"a", {{"a", 7}}, 1}, {"b", {{"b", 7}}, 2}},
       E::UnregisteredClaimId},
      {"self-claim", {{"a", {{"a", 1}}, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto topology = LinkTopology::from_evidence(c.evidence);
    if (c.error) {
      ASSERT_FALSE(topology.has_value());
      EXPECT_EQ(topology.error(), *c.error) << error_debug(topology.error());
    } else {
      EXPECT_TRUE(topology.has_value()) << error_debug(topology.error());
    }
  }
}

TEST(LinkTopology, TablesOfAcceptedEvidence) {
  const auto empty = LinkTopology::from_evidence({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, LinkTopology());
  EXPECT_TRUE(empty->server_names().empty() && empty->ids_to_names().empty() &&
              empty->names_to_ids().empty() && empty->routes().empty());

  const auto topology =
      LinkTopology::from_evidence({{"a", {{"a", 1}, {"a", 7}}, 1}, {"b", {{"b", 9}}, 2}});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->server_names(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(topology->names_to_ids(), (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(topology->ids_to_names(),
            (std::map<std::int32_t, std::string>{{1, "a"}, {2, "b"}, {7, "a"}, {9, "b"}}));
  EXPECT_TRUE(topology->routes().empty());
}

} // namespace
} // namespace kestrum
