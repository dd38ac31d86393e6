#include "platform/local_ipv6_addresses.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum {

namespace {

// IFA_PROTO and its router-advertisement value, spelled out for older kernel headers.
constexpr unsigned short kIfaProto = 11;
constexpr std::uint8_t kIfaProtoKernelRa = 2;

// One message of a dump: its header and the bytes after it.
struct NetlinkMessage {
  nlmsghdr header{};
  std::span<const std::byte> body;
};

// The whole messages of a dump, in order; a truncated tail is dropped.
std::vector<NetlinkMessage> netlink_messages(std::span<const std::byte> bytes) {
  std::vector<NetlinkMessage> messages;
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    NetlinkMessage message;
    std::memcpy(&message.header, bytes.data() + offset, sizeof(nlmsghdr));
    const std::size_t length = message.header.nlmsg_len;
    if (length < sizeof(nlmsghdr) || length > bytes.size() - offset) {
      break;
    }
    message.body = bytes.subspan(offset + sizeof(nlmsghdr), length - sizeof(nlmsghdr));
    messages.push_back(message);
    offset += std::min<std::size_t>(NLMSG_ALIGN(length), bytes.size() - offset);
  }
  return messages;
}

// Calls `visit(type, payload)` for each attribute after the fixed header of `size` bytes.
template <class Visit>
void for_each_attribute(std::span<const std::byte> body, std::size_t size, Visit&& visit) {
  std::size_t offset = NLMSG_ALIGN(size);
  while (offset + sizeof(rtattr) <= body.size()) {
    rtattr attribute{};
    std::memcpy(&attribute, body.data() + offset, sizeof(rtattr));
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > body.size() - offset) {
      return;
    }
    visit(static_cast<unsigned short>(attribute.rta_type & NLA_TYPE_MASK),
          body.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    offset += RTA_ALIGN(attribute.rta_len);
  }
}

template <class T> std::optional<T> read_value(std::span<const std::byte> payload) {
  if (payload.size() < sizeof(T)) {
    return std::nullopt;
  }
  T value{};
  std::memcpy(&value, payload.data(), sizeof(T));
  return value;
}

struct LinkFacts {
  bool up = false;
  bool tunnel_or_loopback = false;
};

struct RouteFacts {
  bool has_gateway = false;
  std::uint32_t metric = 0;
};

bool is_tunnel_link_type(unsigned short type) {
  switch (type) {
  case ARPHRD_TUNNEL:
  case ARPHRD_TUNNEL6:
  case ARPHRD_SIT:
  case ARPHRD_IPGRE:
  case ARPHRD_IP6GRE:
  case ARPHRD_NONE:
    return true;
  default:
    return false;
  }
}

std::map<int, LinkFacts> parse_links(std::span<const std::byte> bytes) {
  std::map<int, LinkFacts> links;
  for (const NetlinkMessage& message : netlink_messages(bytes)) {
    const auto info = read_value<ifinfomsg>(message.body);
    if (message.header.nlmsg_type != RTM_NEWLINK || !info) {
      continue;
    }
    std::optional<std::uint8_t> operstate;
    for_each_attribute(message.body, sizeof(ifinfomsg),
                       [&](unsigned short type, std::span<const std::byte> payload) {
                         if (type == IFLA_OPERSTATE) {
                           operstate = read_value<std::uint8_t>(payload);
                         }
                       });
    LinkFacts facts;
    const bool running = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    facts.up = operstate == IF_OPER_UP || (operstate.value_or(IF_OPER_UNKNOWN) == IF_OPER_UNKNOWN &&
                                           running);
    facts.tunnel_or_loopback =
        (info->ifi_flags & IFF_LOOPBACK) != 0 || is_tunnel_link_type(info->ifi_type);
    links[info->ifi_index] = facts;
  }
  return links;
}

void note_default_route(std::map<int, RouteFacts>& routes, int interface, std::uint32_t priority) {
  const auto [entry, inserted] = routes.try_emplace(interface, RouteFacts{true, priority});
  if (!inserted) {
    entry->second.metric = std::min(entry->second.metric, priority);
  }
}

// The gateway and output interface of each next hop of an RTA_MULTIPATH attribute.
void note_multipath(std::map<int, RouteFacts>& routes, std::span<const std::byte> payload,
                    std::uint32_t priority) {
  std::size_t offset = 0;
  while (offset + sizeof(rtnexthop) <= payload.size()) {
    rtnexthop hop{};
    std::memcpy(&hop, payload.data() + offset, sizeof(rtnexthop));
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > payload.size() - offset) {
      return;
    }
    bool gateway = false;
    for_each_attribute(payload.subspan(offset, hop.rtnh_len), sizeof(rtnexthop),
                       [&](unsigned short type, std::span<const std::byte>) {
                         gateway = gateway || type == RTA_GATEWAY;
                       });
    if (gateway) {
      note_default_route(routes, hop.rtnh_ifindex, priority);
    }
    offset += RTNH_ALIGN(hop.rtnh_len);
  }
}

std::map<int, RouteFacts> parse_routes(std::span<const std::byte> bytes) {
  std::map<int, RouteFacts> routes;
  for (const NetlinkMessage& message : netlink_messages(bytes)) {
    const auto route = read_value<rtmsg>(message.body);
    if (message.header.nlmsg_type != RTM_NEWROUTE || !route || route->rtm_family != AF_INET6 ||
        route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
      continue;
    }
    std::uint32_t table = route->rtm_table;
    std::optional<int> output;
    bool gateway = false;
    std::uint32_t priority = 0;
    std::span<const std::byte> multipath;
    for_each_attribute(message.body, sizeof(rtmsg),
                       [&](unsigned short type, std::span<const std::byte> payload) {
                         if (type == RTA_TABLE) {
                           table = read_value<std::uint32_t>(payload).value_or(table);
                         } else if (type == RTA_OIF) {
                           output = read_value<int>(payload);
                         } else if (type == RTA_GATEWAY) {
                           gateway = true;
                         } else if (type == RTA_PRIORITY) {
                           priority = read_value<std::uint32_t>(payload).value_or(0);
                         } else if (type == RTA_MULTIPATH) {
                           multipath = payload;
                         }
                       });
    if (table != RT_TABLE_MAIN) {
      continue;
    }
    if (gateway && output) {
      note_default_route(routes, *output, priority);
    }
    note_multipath(routes, multipath, priority);
  }
  return routes;
}

Ipv6AddressOrigin origin_of(std::uint32_t flags, std::optional<std::uint8_t> protocol,
                            const std::array<std::uint8_t, 16>& address) {
  if ((flags & IFA_F_TEMPORARY) != 0) {
    return Ipv6AddressOrigin::Random;
  }
  if ((flags & IFA_F_PERMANENT) != 0) {
    return Ipv6AddressOrigin::Manual;
  }
  const bool eui64 = address[11] == 0xFF && address[12] == 0xFE;
  if (protocol == kIfaProtoKernelRa || eui64) {
    return Ipv6AddressOrigin::LinkLayer;
  }
  return Ipv6AddressOrigin::Other;
}

// Sends one dump request and gathers the reply's data messages; the errno on failure.
std::expected<std::vector<std::byte>, int> netlink_dump(int fd, std::uint16_t type,
                                                        std::uint8_t family, std::uint32_t seq) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(errno);
  }
  std::vector<std::byte> gathered;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    const std::span<const std::byte> bytes(buffer.data(), static_cast<std::size_t>(received));
    for (const NetlinkMessage& message : netlink_messages(bytes)) {
      if (message.header.nlmsg_seq != seq) {
        continue;
      }
      if (message.header.nlmsg_type == NLMSG_DONE) {
        return gathered;
      }
      if (message.header.nlmsg_type == NLMSG_ERROR) {
        const auto error = read_value<nlmsgerr>(message.body);
        return std::unexpected(error && error->error != 0 ? -error->error : EPROTO);
      }
      const auto* start = reinterpret_cast<const std::byte*>(message.body.data()) - sizeof(nlmsghdr);
      gathered.insert(gathered.end(), start, start + NLMSG_ALIGN(message.header.nlmsg_len));
    }
    if (received == 0) {
      return std::unexpected(EPROTO);
    }
  }
}

std::expected<std::vector<LocalIpv6Candidate>, int> query_over_netlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  auto links = netlink_dump(fd, RTM_GETLINK, AF_UNSPEC, 1);
  auto addresses = links ? netlink_dump(fd, RTM_GETADDR, AF_INET6, 2)
                         : std::expected<std::vector<std::byte>, int>(std::unexpected(0));
  auto routes = addresses ? netlink_dump(fd, RTM_GETROUTE, AF_INET6, 3)
                          : std::expected<std::vector<std::byte>, int>(std::unexpected(0));
  ::close(fd);
  for (const auto* dump : {&links, &addresses, &routes}) {
    if (!*dump) {
      return std::unexpected(dump->error());
    }
  }
  return parse_local_ipv6_netlink(*links, *addresses, *routes);
}

// What getifaddrs can tell: the addresses with their interface's flags only.
std::expected<std::vector<LocalIpv6Candidate>, int> query_over_getifaddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(errno);
  }
  std::vector<LocalIpv6Candidate> candidates;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    sockaddr_in6 socket_address{};
    std::memcpy(&socket_address, entry->ifa_addr, sizeof(socket_address));
    LocalIpv6Candidate candidate;
    std::memcpy(candidate.address.data(), &socket_address.sin6_addr, 16);
    candidate.preferred = true;
    candidate.interface_up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    candidate.tunnel_or_loopback =
        (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    candidates.push_back(candidate);
  }
  ::freeifaddrs(list);
  return candidates;
}

} // namespace

std::vector<LocalIpv6Candidate> parse_local_ipv6_netlink(std::span<const std::byte> links,
                                                         std::span<const std::byte> addresses,
                                                         std::span<const std::byte> routes) {
  const std::map<int, LinkFacts> link_facts = parse_links(links);
  const std::map<int, RouteFacts> route_facts = parse_routes(routes);
  std::vector<LocalIpv6Candidate> candidates;
  for (const NetlinkMessage& message : netlink_messages(addresses)) {
    const auto header = read_value<ifaddrmsg>(message.body);
    if (message.header.nlmsg_type != RTM_NEWADDR || !header || header->ifa_family != AF_INET6) {
      continue;
    }
    std::optional<std::array<std::uint8_t, 16>> address;
    std::uint32_t flags = header->ifa_flags;
    std::optional<std::uint8_t> protocol;
    for_each_attribute(message.body, sizeof(ifaddrmsg),
                       [&](unsigned short type, std::span<const std::byte> payload) {
                         if (type == IFA_ADDRESS) {
                           address = read_value<std::array<std::uint8_t, 16>>(payload);
                         } else if (type == IFA_FLAGS) {
                           flags = read_value<std::uint32_t>(payload).value_or(flags);
                         } else if (type == kIfaProto) {
                           protocol = read_value<std::uint8_t>(payload);
                         }
                       });
    if (!address) {
      continue;
    }
    const auto index = static_cast<int>(header->ifa_index);
    LocalIpv6Candidate candidate;
    candidate.address = *address;
    candidate.origin = origin_of(flags, protocol, *address);
    candidate.preferred = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED |
                                    IFA_F_OPTIMISTIC)) == 0;
    if (const auto link = link_facts.find(index); link != link_facts.end()) {
      candidate.interface_up = link->second.up;
      candidate.tunnel_or_loopback = link->second.tunnel_or_loopback;
    }
    if (const auto route = route_facts.find(index); route != route_facts.end()) {
      candidate.has_gateway = route->second.has_gateway;
      candidate.metric = route->second.metric;
    }
    candidates.push_back(candidate);
  }
  return candidates;
}

LocalIpv6Query query_local_ipv6_addresses() {
  auto over_netlink = query_over_netlink();
  if (over_netlink) {
    return {std::move(*over_netlink), std::nullopt};
  }
  auto fallback = query_over_getifaddrs();
  if (fallback) {
    return {std::move(*fallback), std::nullopt};
  }
  return {{}, fallback.error()};
}

} // namespace kestrum
