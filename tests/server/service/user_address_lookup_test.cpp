// The administration's user address lookup: local sessions first, then users behind
// links, with not found and unavailable kept apart.

#include "service/user_address_lookup.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/user_directory.hpp"
#include "server/service/service_over_registry.hpp"

namespace kestrum {
namespace {

// Users behind links, keyed by folded nick, with the locations the link side recorded.
class LinkedUsers final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    if (!locations.contains(nick_key(nick))) {
      return std::nullopt;
    }
    NetworkUserView view;
    view.name = std::string(nick);
    return view;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view nick) const override {
    const auto found = locations.find(nick_key(nick));
    return found == locations.end() ? std::vector<RemoteLocation>{} : found->second;
  }
  UserPresence find_user_presence(std::string_view /*nick*/) const override { return {}; }

  std::map<std::string, std::vector<RemoteLocation>, std::less<>> locations;
};

using AddressAnswer = std::expected<std::optional<std::string>, UserAddressLookupError>;

AddressAnswer address_answer(const char* text) {
  return std::optional<std::string>(text);
}

TEST(UserAddressLookup, LocalSessionsShowTheirAddressUnmapped) {
  testing::ServiceOverRegistry fixture;
  fixture.harness.login({.name = "Mapped", .address = "::ffff:192.0.2.10"});
  fixture.harness.login({.name = "plain6", .address = "2001:db8::5"});
  fixture.harness.login({.name = "plain4", .address = "198.51.100.20"});

  EXPECT_EQ(lookup_user_address(fixture.service, "mapped"), address_answer("192.0.2.10"));
  EXPECT_EQ(lookup_user_address(fixture.service, "plain6"), address_answer("2001:db8::5"));
  EXPECT_EQ(lookup_user_address(fixture.service, "PLAIN4"),
            address_answer("198.51.100.20"));
}

TEST(UserAddressLookup, LinkedUsersShowTheFirstRecordedAddress) {
  testing::ServiceOverRegistry fixture;
  auto directory = std::make_shared<LinkedUsers>();
  directory->locations["far"] = {RemoteLocation{1, "client", 6699, std::nullopt},
                                 RemoteLocation{2, "client", 6699,
                                                test_address("::ffff:203.0.113.9")}};
  directory->locations["addressless"] = {RemoteLocation{1, "client", 6699, std::nullopt}};
  fixture.use_directory(directory);

  EXPECT_EQ(lookup_user_address(fixture.service, "Far"), address_answer("203.0.113.9"));
  // Known on a linked server, but no address recorded: nothing, not "not found".
  EXPECT_EQ(lookup_user_address(fixture.service, "addressless"),
            AddressAnswer(std::optional<std::string>()));
  EXPECT_EQ(lookup_user_address(fixture.service, "nobody"),
            AddressAnswer(std::unexpect, UserAddressLookupError::NotFound));
}

TEST(UserAddressLookup, NotFoundAndUnavailableStayApart) {
  testing::ServiceOverRegistry fixture;
  // No user directory: a user not online here is not found.
  EXPECT_EQ(lookup_user_address(fixture.service, "ghost"),
            AddressAnswer(std::unexpect, UserAddressLookupError::NotFound));
  // No registry to ask at all: unavailable.
  const OpenNapService bare(fixture.service.database());
  EXPECT_EQ(lookup_user_address(bare, "ghost"),
            AddressAnswer(std::unexpect, UserAddressLookupError::Unavailable));
  EXPECT_EQ(error_text(UserAddressLookupError::NotFound), "user not found");
  EXPECT_EQ(error_text(UserAddressLookupError::Unavailable), "user lookup unavailable");
}

} // namespace
} // namespace kestrum
