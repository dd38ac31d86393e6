// The rtnetlink reading of the host's IPv6 addresses, on dumps assembled here as the
// kernel sends them.

#include "platform/local_ipv6_addresses.hpp"

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Builds one dump: messages of a fixed header and attributes, aligned as the kernel does.
class NetlinkDump {
public:
  // Starts a new message, which later attribute() calls extend until the next message(). nlmsg_len
  // stays zero until finish() fills it in.
  template <class Header> NetlinkDump& message(std::uint16_t type, const Header& header) {
    start_ = bytes_.size();
    nlmsghdr nl{};
    nl.nlmsg_type = type;
    append(&nl, sizeof(nl));
    append(&header, sizeof(header));
    pad();
    finish();
    return *this;
  }
  // Needs a message() before it, since finish() patches the message begun last. rta_len leaves out
  // the padding: a one-byte value has length 5 but takes up 8 bytes.
  NetlinkDump& attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    append(&attr, sizeof(attr));
    append(data, size);
    pad();
    finish();
    return *this;
  }
  // Copies the value's own bytes, so its C++ type sets the width on the wire: a std::uint8_t gives
  // one byte, a std::uint32_t four.
  template <class T> NetlinkDump& attribute(std::uint16_t type, const T& value) {
    return attribute(type, &value, sizeof(value));
  }
  // The view points into the builder's vector, so adding another message or attribute may
  // invalidate it.
  [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }

private:
  void append(const void* data, std::size_t size) {
    const auto* first = static_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
  }
  // Rounding the whole buffer up to a multiple of four also aligns the current message, because
  // each message starts on such a boundary.
  void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }
  // Rewrites the current message's length.
  void finish() {
    // Counts from the message's start through its last attribute, padding included. An address
    // message has 16 bytes of nlmsghdr and 8 of ifaddrmsg, so 24; a 16-byte address with its
    // 4-byte attribute header raises that to 44.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
    // nlmsg_len is the first field of nlmsghdr, so the length goes exactly at start_.
    std::memcpy(bytes_.data() + start_, &length, sizeof(length));
  }
  std::vector<std::byte> bytes_;
  std::size_t start_ = 0;
};

// Gives the 16 bytes in network order, as an address attribute carries them. Text that does not
// parse fails the test but still returns an array.
std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> address{};
  EXPECT_EQ(inet_pton(AF_INET6, text, address.data()), 1) << text;
  return address;
}

ifinfomsg link_header(int index, unsigned short type, unsigned flags) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_type = type;
  info.ifi_flags = flags;
  return info;
}

// The header has only 8 bits for flags; wider sets travel in the IFA_FLAGS attribute.
ifaddrmsg address_header(int index, std::uint8_t flags) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET6;
  header.ifa_prefixlen = 64;
  header.ifa_flags = flags;
  header.ifa_index = static_cast<std::uint32_t>(index);
  return header;
}

// The destination length stays zero, which is what makes this a default route.
rtmsg default_route() {
  rtmsg route{};
  route.rtm_family = AF_INET6;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_type = RTN_UNICAST;
  return route;
}

TEST(LocalIpv6AddressesTest, NetlinkDumpsGiveTheCandidateFields) {
  constexpr std::uint8_t kUp = IF_OPER_UP;
  constexpr std::uint8_t kDown = IF_OPER_DOWN;
  constexpr std::uint8_t kUnknown = IF_OPER_UNKNOWN;
  NetlinkDump links;
  links.message(RTM_NEWLINK, link_header(1, ARPHRD_LOOPBACK, IFF_UP | IFF_LOOPBACK | IFF_RUNNING))
      .attribute(IFLA_OPERSTATE, kUnknown);
  links.message(RTM_NEWLINK, link_header(2, ARPHRD_ETHER, IFF_UP | IFF_RUNNING))
      .attribute(IFLA_OPERSTATE, kUp);
  links.message(RTM_NEWLINK, link_header(3, ARPHRD_SIT, IFF_UP | IFF_RUNNING))
      .attribute(IFLA_OPERSTATE, kUnknown);
  // Administratively up but neither running nor operational, so its address is expected with
  // interface_up false.
  links.message(RTM_NEWLINK, link_header(4, ARPHRD_ETHER, IFF_UP))
      .attribute(IFLA_OPERSTATE, kDown);
  // An unknown operational state on a running interface still counts as up.
  links.message(RTM_NEWLINK, link_header(5, ARPHRD_ETHER, IFF_UP | IFF_RUNNING))
      .attribute(IFLA_OPERSTATE, kUnknown);

  // These are 32 bits wide because IFA_FLAGS carries a 32-bit value.
  const std::uint32_t temporary = IFA_F_TEMPORARY;
  const std::uint32_t tentative = IFA_F_TENTATIVE | IFA_F_PERMANENT;
  const std::uint8_t from_router = 2;
  NetlinkDump addresses;
  addresses.message(RTM_NEWADDR, address_header(1, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("::1"));
  addresses.message(RTM_NEWADDR, address_header(2, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:1::1"));
  // IFA_FLAGS overrides the byte of the header.
  addresses.message(RTM_NEWADDR, address_header(2, 0))
      .attribute(IFA_ADDRESS, v6("2400:1::2"))
      .attribute(IFA_FLAGS, temporary);
  // Permanent makes the origin Manual, while tentative makes the address not preferred.
  addresses.message(RTM_NEWADDR, address_header(2, 0))
      .attribute(IFA_ADDRESS, v6("2400:1::3"))
      .attribute(IFA_FLAGS, tentative);
  // No flag marks this one; the ff:fe in the middle of its interface part is what gives it the
  // LinkLayer origin.
  addresses.message(RTM_NEWADDR, address_header(2, 0))
      .attribute(IFA_ADDRESS, v6("2400:1::211:22ff:fe33:4455"));
  // This address and the next share a link and have no flags. Only the extra attribute separates
  // them: with it the origin is LinkLayer, without it Other.
  addresses.message(RTM_NEWADDR, address_header(5, 0))
      .attribute(IFA_ADDRESS, v6("2400:5::77"))
      .attribute(11, from_router);
  addresses.message(RTM_NEWADDR, address_header(5, 0)).attribute(IFA_ADDRESS, v6("2400:5::78"));
  addresses.message(RTM_NEWADDR, address_header(3, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2002:1::1"));
  addresses.message(RTM_NEWADDR, address_header(4, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:4::1"));
  // No link message has index 9, so the address is kept but its interface counts as down.
  addresses.message(RTM_NEWADDR, address_header(9, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:9::1"));
  // An IPv4 address in the dump is skipped.
  ifaddrmsg v4 = address_header(2, IFA_F_PERMANENT);
  v4.ifa_family = AF_INET;
  const std::uint32_t v4_address = 0x0100007F;
  addresses.message(RTM_NEWADDR, v4).attribute(IFA_ADDRESS, v4_address);

  // The higher metric comes first in the dump, so taking the first route found would give 1024
  // instead of the expected 100.
  const std::uint32_t metric_high = 1024;
  const std::uint32_t metric_low = 100;
  const int eth = 2;
  const int other = 5;
  NetlinkDump routes;
  routes.message(RTM_NEWROUTE, default_route())
      .attribute(RTA_GATEWAY, v6("fe80::1"))
      .attribute(RTA_OIF, eth)
      .attribute(RTA_PRIORITY, metric_high);
  routes.message(RTM_NEWROUTE, default_route())
      .attribute(RTA_GATEWAY, v6("fe80::2"))
      .attribute(RTA_OIF, eth)
      .attribute(RTA_PRIORITY, metric_low);
  // A default route without a gateway (a tunnel's) and one of another table count not.
  routes.message(RTM_NEWROUTE, default_route()).attribute(RTA_OIF, 3);
  // This is the only route for interface 5, so its addresses must end with no gateway and metric
  // 0.
  rtmsg local_table = default_route();
  local_table.rtm_table = RT_TABLE_LOCAL;
  routes.message(RTM_NEWROUTE, local_table)
      .attribute(RTA_GATEWAY, v6("fe80::3"))
      .attribute(RTA_OIF, other);

  const std::vector<LocalIpv6Candidate> candidates =
      parse_local_ipv6_netlink(links.bytes(), addresses.bytes(), routes.bytes());
  using O = Ipv6AddressOrigin;
  struct Expected {
    const char* address;
    O origin;
    bool preferred;
    bool up;
    bool tunnel_or_loopback;
    bool gateway;
    std::uint32_t metric;
  };
  // Rows follow the order of the address dump, since the loop compares by position. Eleven address
  // messages give ten rows, the IPv4 one being left out.
  const std::vector<Expected> expected = {
      {"::1", O::Manual, true, true, true, false, 0},
      {"2400:1::1", O::Manual, true, true, false, true, 100},
      {"2400:1::2", O::Random, true, true, false, true, 100},
      {"2400:1::3", O::Manual, false, true, false, true, 100},
      {"2400:1::211:22ff:fe33:4455", O::LinkLayer, true, true, false, true, 100},
      {"2400:5::77", O::LinkLayer, true, true, false, false, 0},
      {"2400:5::78", O::Other, true, true, false, false, 0},
      {"2002:1::1", O::Manual, true, true, true, false, 0},
      {"2400:4::1", O::Manual, true, false, false, false, 0},
      {"2400:9::1", O::Manual, true, false, false, false, 0},
  };
  // A different count stops here, before the loop could index past the candidates.
  ASSERT_EQ(candidates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    LocalIpv6Candidate want;
    want.address = v6(e.address);
    want.origin = e.origin;
    want.preferred = e.preferred;
    want.interface_up = e.up;
    want.tunnel_or_loopback = e.tunnel_or_loopback;
    want.has_gateway = e.gateway;
    want.metric = e.metric;
    EXPECT_EQ(candidates[i], want) << e.address;
  }
}

TEST(LocalIpv6AddressesTest, TruncatedAndForeignMessagesAreSkipped) {
  NetlinkDump addresses;
  addresses.message(RTM_NEWADDR, address_header(2, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:1::1"));
  // Well formed and complete, so only its message type can rule it out.
  addresses.message(RTM_DELADDR, address_header(2, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:1::2"));
  std::vector<std::byte> bytes(addresses.bytes().begin(), addresses.bytes().end());
  // A message whose length runs past the end.
  NetlinkDump tail;
  tail.message(RTM_NEWADDR, address_header(2, IFA_F_PERMANENT))
      .attribute(IFA_ADDRESS, v6("2400:1::3"));
  // The tail is 44 bytes long and its header says so, but only 36 are copied.
  bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end() - 8);
  // Empty link and route dumps are accepted, and the one intact address is still reported.
  const auto candidates = parse_local_ipv6_netlink({}, bytes, {});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].address, v6("2400:1::1"));
}

TEST(LocalIpv6AddressesTest, TheSystemQueryAnswers) {
  // Whatever the host has, the query itself must not fail where netlink or getifaddrs
  // works, and what it reports is IPv6.
  const LocalIpv6Query query = query_local_ipv6_addresses();
  // Only the error is checked, so a host without any IPv6 address passes as well.
  EXPECT_FALSE(query.error.has_value());
}

} // namespace
} // namespace kestrum
