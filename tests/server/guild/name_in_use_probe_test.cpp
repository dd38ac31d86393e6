#include "guild/name_in_use_probe.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

class KnownUsers final : public UserDirectory {
public:
  std::set<std::string, std::less<>> known;
  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    if (known.contains(nick)) {
      return NetworkUserView{std::string(nick)};
    }
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
};

TEST(NameInUseProbe, ReservedLocalOrLinkedNamesAreTaken) {
  struct Case {
    const char* name;
    std::string_view asked;
    bool in_use;
  };
  const std::vector<Case> cases = {
      {"local session", "alice", true},
      {"known through a link", "carol", true},
      {"reserved by the caller", "bob", true},
      {"reserved names compare exactly", "BOB", false},
      {"nowhere", "dave", false},
  };
  RegistryHarness harness;
  harness.login({.name = "Alice"});
  KnownUsers directory;
  directory.known = {"carol"};
  const std::set<std::string, std::less<>> reserved = {"bob"};
  const NameInUseProbe probe{harness.reg(), directory, reserved};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe.is_name_in_use(c.asked), c.in_use);
  }
}

} // namespace
} // namespace kestrum
